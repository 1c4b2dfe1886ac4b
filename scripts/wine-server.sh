#!/usr/bin/env bash
# Keeps the wine server of a prefix running for a whole run of Windows programs, and ends it
# afterwards. An idle server exits a few seconds after its last client, and a program that connects
# while it is on its way out is reset ("wine client error:0: recvmsg: Connection reset by peer");
# a server started persistent (`wineserver -p`) is there for every program of the run.
#
#   wine-server.sh hold PREFIX            make the prefix when missing, end any server still running
#                                         in it, and start its server persistent
#   wine-server.sh hold PREFIX --shared   the same, but join a server that is already running (the
#                                         ctest fixture, when scripts/test.sh holds the server);
#                                         a server this call started is marked as its own
#   wine-server.sh release PREFIX         end the server and wait until it is gone
#   wine-server.sh release PREFIX --own   only when `hold --shared` started it
#
# wine finds its server through TMPDIR as well as the prefix, so hold and release must run with the
# TMPDIR of the programs they serve.
set -u
action=${1:-} dir=${2:-} mode=${3:-}
if [ -z "$dir" ] || { [ "$action" != hold ] && [ "$action" != release ]; }; then
  echo "usage: wine-server.sh hold|release PREFIX [--shared|--own]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
prefix=$(cd "$dir" && pwd)
export WINEPREFIX=$prefix
export WINEDEBUG=-all
marker=$prefix/.server-held-by-fixture

stop_server() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  return 0
}

# Starts the server persistent; its output goes nowhere, so that a ctest fixture that starts it
# is not kept waiting on the pipes the server would otherwise inherit.
start_server() {
  wineserver -p </dev/null >/dev/null 2>&1
}

# The first program of a server's life starts wine's own services (services.exe, winedevice.exe),
# which then live as long as the server and keep the standard handles they inherited: started by
# a test, they would hold its output pipe open, and ctest would wait for them to the end. So one
# program with no handles of anybody's starts them first.
start_services() {
  DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml=" wine cmd.exe /c exit </dev/null >/dev/null 2>&1
  return 0
}

case $action in
  hold)
    bash "$here/wine-run.sh" "$prefix" --init || exit 1
    start_server
    rc=$?
    if [ $rc -eq 2 ]; then
      # A server is running already: with --shared it is the holder's; otherwise it is one left
      # behind, which may be on its way out, so it is ended and ours started in its place.
      [ "$mode" = --shared ] && exit 0
      stop_server
      start_server
      rc=$?
    fi
    if [ $rc -ne 0 ]; then
      echo "wine-server.sh: could not start the wine server of $prefix (wineserver exit $rc)" >&2
      exit 1
    fi
    start_services
    [ "$mode" = --shared ] && : >"$marker"
    exit 0
    ;;
  release)
    if [ "$mode" = --own ]; then
      [ -f "$marker" ] || exit 0
    fi
    rm -f "$marker"
    stop_server
    ;;
esac
