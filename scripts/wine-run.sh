#!/usr/bin/env bash
# Runs a Windows program under wine in a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# CMake uses it as CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs the Windows test binaries as they
# are. x64 programs run under wine64, x86 programs under wine (with its 32-bit support).
# `wine-run.sh PREFIX --init` creates the prefix once (about 25 s); do that before parallel runs.
# A run of many programs holds the prefix's server with scripts/wine-server.sh; this wrapper
# never ends a server.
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

# On a terminal the program runs as it is. Otherwise its standard error is kept beside the
# output, and a start that failed for wine's own reasons (its server's socket reset, a server
# that never answered) is tried once more, saying so; a program's own failure is never retried.
if [ -t 2 ]; then
  exec "$runner" "$prog" "$@"
fi
wine_own_failure='^(wine client error:[0-9a-f]+: |wine: a wine server seems to be running, but I cannot connect to it|wine: for some mysterious reason, the wine server (never started|failed to run))'
err=$(mktemp "$prefix/.wine-run-stderr.XXXXXX") || exec "$runner" "$prog" "$@"
trap 'rm -f "$err"' EXIT
for attempt in 1 2; do
  exec 3> >(tee "$err" >&2)
  tee_pid=$!
  "$runner" "$prog" "$@" 2>&3 3>&-
  rc=$?
  exec 3>&-
  [ $rc -eq 0 ] && exit 0
  # Give the tee a moment to write what it has: a process the program left behind may hold the
  # pipe open for longer, so it is not waited for.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$tee_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ $attempt -eq 2 ] || ! grep -qE "$wine_own_failure" "$err"; then
    exit $rc
  fi
  echo "wine-run.sh: wine failed to start $(basename "$prog") ($(grep -m1 -E "$wine_own_failure" "$err" | tr -d '\r')); trying once more" >&2
  : >"$err"
done
