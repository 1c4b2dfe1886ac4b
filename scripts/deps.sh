#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the interop tests need.
# Idempotent: installs only what is missing, and runs `apt-get update` at most once.
set -euo pipefail

native=(cmake ninja-build g++ clang zlib1g-dev libssl-dev libgtest-dev googletest
        unicode-data g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev
        wine wine64 osslsigncode python3-pefile llvm-14 xorriso genisoimage udftools 7zip libarchive-tools xz-utils
        groff man-db tmux zsh lintian zip time xvfb xdotool x11-apps dpkg-dev
        wixl msitools  # an installer package for the launcher's tests
        makeself)  # makeself: bench/compare.sh only
i386=(wine32:i386)

# The LZMA and LZMA2 coders are compiled from the C sources of Debian's 7zip source package,
# unpacked into .deps/7zip (ignored by git; cmake/KorvoDeps.cmake looks there). `apt-get source`
# runs on a private apt state built from the machine's own archive entries with their deb-src
# twins, so the machine's configuration is left as it is and no root is needed.
repo=$(cd "$(dirname "$0")/.." && pwd)
coder_dir="$repo/.deps/7zip"
fetch_coder_sources() {
  [ -f "$coder_dir/C/Lzma2Dec.c" ] && return 0
  local work src f
  work=$(mktemp -d)
  src="$work/etc/sources.list.d"
  mkdir -p "$src" "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
  # deb822 files: each "Types: deb" stanza gets "deb-src"; one-line lists: each "deb" line.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" >"$src/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$src/$(basename "$f")"
  done
  local apt=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$src"
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
             -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
  echo "deps: fetching the 7zip source package (LZMA and LZMA2 coders)" >&2
  # A third-party entry without sources fails the update but not what Debian's entries bring:
  # `apt-get source` tells whether the package was found.
  apt-get "${apt[@]}" -qq update >&2 || echo "deps: some source lists could not be fetched" >&2
  if ! (cd "$work/get" && apt-get "${apt[@]}" -qq source 7zip >/dev/null); then
    rm -rf "$work"
    echo "deps: apt-get source 7zip failed" >&2
    return 1
  fi
  local unpacked
  unpacked=$(find "$work/get" -mindepth 1 -maxdepth 1 -type d -name '7zip-*' | head -1)
  if [ -z "$unpacked" ] || [ ! -f "$unpacked/C/Lzma2Dec.c" ]; then
    rm -rf "$work"
    echo "deps: the 7zip source package has no C/Lzma2Dec.c" >&2
    return 1
  fi
  rm -rf "$coder_dir"
  mkdir -p "$repo/.deps"
  mv "$unpacked" "$coder_dir"
  rm -rf "$work"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${native[@]}"; do installed "$p" || missing+=("$p"); done
need_i386=0
if ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then need_i386=1; fi
for p in "${i386[@]}"; do installed "$p" || missing+=("$p"); done

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
  fetch_coder_sources
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]}" >&2
  [ $need_i386 -eq 1 ] && echo "deps: run first: dpkg --add-architecture i386" >&2
  echo "deps: install them as root: apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
[ $need_i386 -eq 1 ] && dpkg --add-architecture i386
echo "deps: installing ${missing[*]}" >&2
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fetch_coder_sources
