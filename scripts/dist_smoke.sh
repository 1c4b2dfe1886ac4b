#!/usr/bin/env bash
# Smoke test of the release archives that scripts/dist.sh makes: each is unpacked into a fresh
# folder, and the korvo it holds (natively, or under wine for both Windows builds) tells its
# version, packs the sample disc into a container and into a launcher (from the launcher program
# it carries), verifies the container and extracts it again, and the tree that comes out is the
# sample tree. Everything is made under build/ and removed afterwards.
#   scripts/dist_smoke.sh LINUX_TAR_GZ WINDOWS_ZIP [WINEPREFIX]
#   WINEPREFIX defaults to build/mingw64/wineprefix (created when missing)
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
tarball=$(realpath "$1") zipfile=$(realpath "$2")
prefix=$(realpath -m "${3:-build/mingw64/wineprefix}")
version=$(sed -n 's/^project(korvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

mkdir -p build
work=$(mktemp -d "$repo/build/dist-smoke.XXXXXX")
wine_started=0
cleanup() {
  rm -rf "$work"
  if [ $wine_started -eq 1 ]; then
    bash "$repo/scripts/wine-server.sh" release "$prefix"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
check() {
  local what=$1
  shift
  if "$@" >"$work/step.log" 2>&1; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    sed 's/^/     /' "$work/step.log" | head -20
    failures=$((failures + 1))
  fi
}

# The sample disc, as the demo makes it.
xorriso -as mkisofs -quiet -J -R -V SAMPLE_DISC -o "$work/sample.iso" examples/sample-disc \
  >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }

# smoke NAME TOOL...: the steps with the korvo that `TOOL... ARGS` runs, in $work/NAME.
smoke() {
  local name=$1
  shift
  local run=("$@")
  mkdir -p "$work/$name"
  cp "$work/sample.iso" "$work/$name/sample.iso"
  pushd "$work/$name" >/dev/null || return
  says_version() { [ "$("${run[@]}" --version | tr -d '\r')" = "korvo $version" ]; }
  check "$name: korvo --version is $version" says_version
  check "$name: pack into a container" "${run[@]}" pack sample.iso -o sample.kvo
  check "$name: verify the container" "${run[@]}" verify sample.kvo
  check "$name: pack into an x64 launcher" \
    "${run[@]}" pack sample.iso -o setup64.exe --launcher x64 --run-exe README.txt
  check "$name: pack into an x86 launcher" \
    "${run[@]}" pack sample.iso -o setup32.exe --launcher x86 --run-exe README.txt
  check "$name: extract the container" "${run[@]}" extract sample.kvo -o tree
  check "$name: the tree is the sample disc" diff -r "$repo/examples/sample-disc" tree
  popd >/dev/null || return
}

echo "=== dist smoke: $(basename "$tarball")"
mkdir -p "$work/linux"
tar -C "$work/linux" -xzf "$tarball"
linux=$work/linux/korvo-$version-linux-x86_64
for f in korvo korvo.1 README.md; do
  check "linux: the archive holds $f" test -f "$linux/$f"
done
check "linux: the man page is korvo(1) $version" grep -q "^\.TH KORVO 1 \"[0-9-]*\" \"korvo $version\"" "$linux/korvo.1"
smoke linux-run "$linux/korvo"

echo "=== dist smoke: $(basename "$zipfile")"
mkdir -p "$work/windows"
unzip -q "$zipfile" -d "$work/windows"
windows=$work/windows/korvo-$version-windows
for f in x64/korvo.exe x86/korvo.exe README.md; do
  check "windows: the archive holds $f" test -f "$windows/$f"
done
# One persistent server for both tools' runs, ended on the way out.
wine_started=1
bash "$repo/scripts/wine-server.sh" hold "$prefix" || exit 1
for arch in x64 x86; do
  smoke "windows-$arch" "$repo/scripts/wine-run.sh" "$prefix" "$windows/$arch/korvo.exe"
done

if [ $failures -ne 0 ]; then
  echo "dist smoke: $failures step(s) failed"
  exit 1
fi
echo "dist smoke: both archives work"
