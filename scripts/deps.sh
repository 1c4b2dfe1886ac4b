#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the interop tests need.
# Idempotent: installs only what is missing, and runs `apt-get update` at most once.
set -euo pipefail

native=(cmake ninja-build g++ clang zlib1g-dev lzma-dev libssl-dev libgtest-dev googletest
        unicode-data g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev
        wine wine64 osslsigncode python3-pefile llvm-14 xorriso genisoimage udftools 7zip libarchive-tools xz-utils
        groff man-db tmux zsh lintian zip time)
i386=(wine32:i386)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${native[@]}"; do installed "$p" || missing+=("$p"); done
need_i386=0
if ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then need_i386=1; fi
for p in "${i386[@]}"; do installed "$p" || missing+=("$p"); done

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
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
