#!/usr/bin/env bash
# A tour of the korvo tool: installs what is missing, builds the native release, makes a disc
# image of the sample tree in examples/ (ISO 9660 with Joliet names), packs it into a container
# (LZMA blocks, SHA-256 hashes), and shows what the tool reads back from it. Then the real thing:
# the disc with a small Windows program on it (examples/hello-setup) becomes sample-setup.exe with
# `korvo pack --launcher`, which runs under wine with arguments, passes the program's exit code on
# and leaves no extraction folder behind.
#   scripts/demo.sh [BUILD_DIR]     BUILD_DIR defaults to build/release
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/release}")
repo=$PWD
bash scripts/deps.sh
cmake --preset release -B "$build" -DKORVO_EMBED_STUBS=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target korvo >/dev/null
bin=$build/src/cli/korvo
# The launcher stubs the tool carries are built beside it, and with them the sample program.
hello=$(sed -n 's/^KORVO_STUB_ROOT:PATH=//p' "$build/CMakeCache.txt")/x64/examples/hello-setup/hello-setup.exe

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

# The disc of a program: the sample tree with hello-setup as its setup program.
cp "$hello" sample-disc/setup.exe
show xorriso -as mkisofs -quiet -J -R -V SAMPLE_SETUP -o sample-setup.iso sample-disc
show korvo pack sample-setup.iso -o sample-setup.exe --launcher x64 --run-exe setup.exe --verify-media --use-stderr
show korvo info sample-setup.exe

prefix=$build/wineprefix
wine() { "$repo/scripts/wine-run.sh" "$prefix" "$@"; }
wine --init
temp="$prefix/drive_c/users/$(id -un)/Temp"
echo
echo "\$ wine sample-setup.exe \"first argument\" second --exit 7"
rc=0
wine sample-setup.exe "first argument" second --exit 7 || rc=$?
echo "exit code: $rc"
echo
echo "\$ ls \"$temp\" | grep sample-setup   # the extraction folder is gone"
if ls "$temp" 2>/dev/null | grep sample-setup; then
  echo "an extraction folder was left behind" >&2
  exit 1
fi
echo "(nothing)"
[ "$rc" -eq 7 ] || { echo "the launcher passed on $rc, not 7" >&2; exit 1; }

