#!/usr/bin/env bash
# A tour of the korvo tool: installs what is missing, builds the native release, makes a disc
# image of the sample tree in examples/ (ISO 9660 with Joliet names), packs it into a container
# (LZMA blocks, SHA-256 hashes), and shows what the tool reads back from it, ending with the
# extracted tree.
#   scripts/demo.sh [BUILD_DIR]     BUILD_DIR defaults to build/release
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/release}")
bash scripts/deps.sh
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target korvo >/dev/null
bin=$build/src/cli/korvo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r examples/sample-disc "$work/sample-disc"
cd "$work"
# One release date for the whole tree, so that the times read back are easy to follow.
find sample-disc -exec touch -d '2024-05-01 12:00:00 UTC' {} +

korvo() { "$bin" "$@"; }
xorriso() { command xorriso "$@" 2>/dev/null; }
show() {
  echo
  echo "\$ $*"
  "$@"
}

show korvo --version
show xorriso -as mkisofs -quiet -J -R -V SAMPLE_DISC -o sample.iso sample-disc
show korvo pack sample.iso -o sample.kvo --method lzma --hash sha256
show korvo info sample.kvo
show korvo ls -l sample.kvo
show korvo ls -l sample.kvo docs
show korvo ls sample.kvo '.$media'
show korvo verify sample.kvo
show korvo cat sample.kvo docs/changes.txt
show korvo extract sample.kvo --verify
show ls -lR --time-style=long-iso sample
