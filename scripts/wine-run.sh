#!/usr/bin/env bash
# Runs a Windows program under wine in a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# CMake uses it as CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs the Windows test binaries as they
# are. x64 programs run under wine64, x86 programs under wine (with its 32-bit support).
# `wine-run.sh PREFIX --init` creates the prefix once (about 25 s); do that before parallel runs.
set -u
mkdir -p "$1"; prefix=$(cd "$1" && pwd); shift
export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko installer prompts in a headless prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;${WINEDLLOVERRIDES:-}"
export DISPLAY=

if [ "${1:-}" = "--init" ]; then
  mkdir -p "$prefix"
  if [ ! -f "$prefix/system.reg" ]; then
    wine wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  exit 0
fi

prog=$1; shift
# The PE machine field: 0x8664 for x64, 0x14c for x86.
machine=""
if [ -f "$prog" ]; then
  peoff=$(od -An -t u4 -j 60 -N 4 "$prog" 2>/dev/null | tr -d ' ')
  [ -n "$peoff" ] && machine=$(od -An -t x2 -j $((peoff + 4)) -N 2 "$prog" 2>/dev/null | tr -d ' ')
fi
# x64 programs run under wine64 itself: through `wine` they would pass via start.exe, which hides
# their exit status. Debian keeps wine64 off PATH.
runner=wine
if [ "$machine" = "8664" ]; then
  if command -v wine64 >/dev/null 2>&1; then
    runner=wine64
  elif [ -x /usr/lib/wine/wine64 ]; then
    runner=/usr/lib/wine/wine64
  fi
fi
exec "$runner" "$prog" "$@"
