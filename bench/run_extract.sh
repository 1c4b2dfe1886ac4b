#!/usr/bin/env bash
# Extraction and verification with the korvo tool next to 7-Zip and libarchive on one image.
#
#   bench/run_extract.sh [BUILD_DIR] [SIZE_MIB]
#
# BUILD_DIR defaults to build/release (configured with the release preset when missing). The
# image is made with `xorriso -as mkisofs -J -R` from a tree of SIZE_MIB (default 300) MiB of
# files copied from /usr/bin, /usr/lib and /usr/share (machine code, libraries, text: what a
# program's disc holds), then packed with `korvo pack` (LZMA, 4 MiB blocks, SHA-256: the
# defaults). Each figure is the best of three runs with warm caches, wall-clock seconds and
# megabytes (10^6 bytes) of extracted data per second. Every extraction goes to a fresh folder on
# the same file system as the image.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
size_mib=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in xorriso 7zz bsdtar sha256sum; do
  command -v "$tool" >/dev/null || { echo "run_extract: $tool is missing" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then cmake --preset release -B "$build" >/dev/null; fi
cmake --build "$build" --target korvo >/dev/null
korvo=$build/src/cli/korvo

# The tree: whole files in a fixed order, so that the same machine gives the same image.
src=$work/src
mkdir -p "$src"
find /usr/bin /usr/lib /usr/share -type f -size +1k -readable -printf '%s\t%p\n' 2>/dev/null |
  LC_ALL=C sort -t "$(printf '\t')" -k2 |
  awk -F '\t' -v limit=$((size_mib << 20)) '{ total += $1; if (total > limit) exit; print $2 }' \
    >"$work/list" || true
tar -cf - --no-recursion -T "$work/list" 2>/dev/null | tar -xf - -C "$src"
files=$(find "$src" -type f | wc -l)
data=$(du -sb --apparent-size "$src" | cut -f1)

iso=$work/disc.iso
kvo=$work/disc.kvo
xorriso -as mkisofs -quiet -J -R -joliet-long -o "$iso" "$src" 2>/dev/null
"$korvo" pack "$iso" -o "$kvo" >/dev/null

echo "machine: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) threads"
echo "tree:    $files files, $data bytes"
echo "image:   $(stat -c %s "$iso") bytes; packed $(stat -c %s "$kvo") bytes"
echo

# Seconds of the best of three runs; each run starts with an empty output folder.
best() {
  local best="" t
  for _ in 1 2 3; do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  rm -rf "$work/out"
  echo "$best"
}
report() {
  awk -v l="$1" -v t="$2" -v s="$data" 'BEGIN{printf "%-48s %7.2f s %8.1f MB/s\n", l, t, s / t / 1e6}'
}

report "korvo extract (plain ISO)" "$(best "$korvo" extract "$iso" -o "$work/out/x")"
report "7zz x (plain ISO)" "$(best 7zz x -y "-o$work/out/x" "$iso")"
report "bsdtar -xf (plain ISO)" "$(best bsdtar -xf "$iso" -C "$work/out")"
report "korvo extract (LZMA 4 MiB + SHA-256)" "$(best "$korvo" extract "$kvo" -o "$work/out/x")"
report "korvo extract --verify (LZMA 4 MiB + SHA-256)" \
  "$(best "$korvo" extract "$kvo" -o "$work/out/x" --verify)"
echo
stored=$(stat -c %s "$kvo")
verify() {
  awk -v l="$1" -v t="$2" -v s="$stored" 'BEGIN{printf "%-48s %7.2f s %8.1f MB/s of stored bytes\n", l, t, s / t / 1e6}'
}
verify "korvo verify (LZMA 4 MiB + SHA-256)" "$(best "$korvo" verify "$kvo")"
verify "sha256sum of the container" "$(best sha256sum "$kvo")"
