#!/usr/bin/env bash
# Decode and verify throughput of 4 MiB container blocks next to the tools a user would pick:
# `xz -d -T1` for LZMA, zlib for deflate (measured inside bench_decode), `openssl speed` for
# SHA-256, all on the same data.
#
#   bench/run_decode.sh [BUILD_DIR] [DATA] [CONTAINER]
#
# BUILD_DIR defaults to build/release (configured with the release preset when missing). DATA
# defaults to 64 MiB made from the files under /usr/bin and /usr/share/doc (machine code and
# text, as a disc image of a program holds). CONTAINER, when given, is also read end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
data=${2:-}
container=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$build/build.ninja" ]; then cmake --preset release -B "$build" >/dev/null; fi
cmake --build "$build" --target bench_decode >/dev/null

if [ -z "$data" ]; then
  data=$work/data
  # Whole files, sorted, so that the same machine gives the same data.
  find /usr/bin /usr/share/doc -type f -size +1k 2>/dev/null | LC_ALL=C sort | head -4000 |
    xargs cat 2>/dev/null | head -c $((64 << 20)) >"$data" || true
fi
size=$(stat -c %s "$data")
blocks=$((size / 4194304))
[ "$blocks" -gt 0 ] || { echo "need at least 4 MiB of data" >&2; exit 1; }
head -c $((blocks * 4194304)) "$data" >"$work/whole"

echo "machine: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) threads"
echo
args=("$work/whole")
[ -n "$container" ] && args+=(--container "$container")
"$build/bench/bench_decode" "${args[@]}"

# Seconds of the best of three runs of a command.
best() {
  local best="" t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
rate() { awk "BEGIN{printf \"%10.1f MB/s\", $1 / $2 / 1e6}"; }

echo
xz -6 -T1 --block-size=4MiB -k -c "$work/whole" >"$work/whole.xz"
t=$(best xz -d -T1 -c "$work/whole.xz")
printf '%-28s %s\n' "xz -d -T1 (-6, 4 MiB blocks)" "$(rate $((blocks * 4194304)) "$t")"
openssl speed -evp sha256 -bytes 4194304 -seconds 2 2>/dev/null |
  awk '/^sha256/ {printf "%-28s %10.1f MB/s\n", "openssl speed sha256 (4 MiB)", $2 / 1000}'
