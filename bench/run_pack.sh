#!/usr/bin/env bash
# Packing throughput of the container writer next to `xz -T0` on the same data.
#
#   bench/run_pack.sh [BUILD_DIR] [DATA]
#
# BUILD_DIR defaults to build/release (configured with the release preset when missing). DATA
# defaults to 128 MiB made from the files under /usr/bin, /usr/lib and /usr/share/doc (machine
# code and text, as a disc image of a program holds). Each figure is the best of three runs, in
# megabytes (10^6 bytes) of input per second, with the output's size against the input's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
data=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$build/build.ninja" ]; then cmake --preset release -B "$build" >/dev/null; fi
cmake --build "$build" --target bench_pack >/dev/null

if [ -z "$data" ]; then
  data=$work/data
  # Whole files, sorted, so that the same machine gives the same data.
  find /usr/bin /usr/lib /usr/share/doc -type f -size +1k 2>/dev/null | LC_ALL=C sort |
    head -20000 | xargs cat 2>/dev/null | head -c $((128 << 20)) >"$data" || true
fi
size=$(stat -c %s "$data")

echo "machine: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) threads"
echo "data:    $size bytes"
echo
pack() { "$build/bench/bench_pack" "$data" "$work/out" "$@"; }
pack --method lzma --level 6
pack --method lzma --level 6 --threads 1 --rounds 1
pack --method lzma --level 1
pack --method deflate --level 6
pack --method deflate --level 6 --hash crc32
pack --method store --hash sha256

# Seconds of the best of three runs of a command.
best() {
  local best="" t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT=%R; time "$@" >"$work/xz.out" 2>/dev/null; } 2>&1 )
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
report() {
  local label=$1 t=$2 out
  out=$(stat -c %s "$work/xz.out")
  awk -v l="$label" -v t="$t" -v s="$size" -v o="$out" \
    'BEGIN{printf "%-50s %10.1f MB/s   %5.1f%% of %d\n", l, s / t / 1e6, 100 * o / s, s}'
}
echo
t=$(best xz -6 -T0 -k -c "$data"); report "xz -6 -T0 (its own 24 MiB blocks)" "$t"
t=$(best xz -6 -T0 --block-size=4MiB -k -c "$data"); report "xz -6 -T0 --block-size=4MiB" "$t"
t=$(best xz -1 -T0 --block-size=4MiB -k -c "$data"); report "xz -1 -T0 --block-size=4MiB" "$t"
