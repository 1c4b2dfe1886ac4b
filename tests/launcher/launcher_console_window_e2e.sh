#!/usr/bin/env bash
# Which windows a user sees, on a virtual X display: launchers started the way a desktop shell
# starts programs (by a Windows-subsystem parent, with no flags, so that a console program gets a
# console of its own, which wine shows as a window of class conhost.exe titled with the program's
# path). Every window seen while a run lasts is recorded with xdotool.
#   - The Windows-subsystem launcher with a program that has a window: the program's window is
#     there, and no console window at all.
#   - The console launcher the same way: its console window, titled with its path, stands beside
#     the program's window (this also shows that the watch sees console windows).
#   - The Windows-subsystem launcher with a console program: that program gets its console window
#     from the system as usual, titled with its own path; none is titled with the launcher's.
# (A console program started by wine straight from a Linux shell shows no console window, so the
# desktop shell's part is played by gui-child --start.) Skips (77) without Xvfb or xdotool.
#
# launcher_console_window_e2e.sh KORVO ARCH HELLO GUI_CHILD WINEPREFIX
#   KORVO      the korvo tool (native)
#   ARCH       x86 or x64
#   HELLO      hello-setup.exe, a console program
#   GUI_CHILD  gui-child.exe, a program with a window (and the desktop shell's part)
set -u
korvo=$1 arch=$2 hello=$3 gui_child=$4 prefix=$5

for tool in Xvfb xdotool xorriso; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
done
runner=wine
if [ "$arch" = "x64" ] && [ -x /usr/lib/wine/wine64 ]; then runner=/usr/lib/wine/wine64; fi
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-launcher-console.XXXXXX")
# A wine server of this test's own (wine finds its server through TMPDIR): the desktop of a
# server belongs to the display of the first program that needed it, and a program of another
# test started without a display would leave every window of this one undrawable.
export TMPDIR=$work/wine-tmp
mkdir "$TMPDIR"
xpid=""
cleanup() {
  timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  cd / && rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

failures=0
pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  shift
  printf '     %s\n' "$@"
  failures=$((failures + 1))
}
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "actual:   $3"; fi
}

title="Korvo GUI child"
mkdir tree
cp "$gui_child" tree/gui-child.exe
cp "$hello" tree/hello-setup.exe
xorriso -as mkisofs -quiet -J -R -o disc.iso tree >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }
cp "$gui_child" shell.exe
# pack NAME KIND RUN_EXE RUN_ARGS
pack() {
  if ! "$korvo" pack disc.iso -o "$1.exe" --launcher "$2" --hash crc32 --no-progress \
      --run-exe "$3" --run-args "$4" >pack.log 2>&1; then
    echo "korvo pack failed for $1:"
    cat pack.log
    exit 1
  fi
}
pack gui-window "$arch-gui" gui-child.exe "\"$title\" 3000 5"
pack console-window "$arch" gui-child.exe "\"$title\" 3000 6"
pack gui-console "$arch-gui" hello-setup.exe "--sleep 3000 --exit 7"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>display.txt 2>/dev/null &
xpid=$!
for _ in $(seq 100); do [ -s display.txt ] && break; sleep 0.1; done
[ -s display.txt ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat display.txt)

# run NAME: the desktop shell starts NAME.exe and waits for it; meanwhile the titles of the windows
# with the program's title go into $children, those of the console windows into $consoles (one a
# line, each once); the exit code the shell got is $code.
run() {
  : >children.txt
  : >consoles.txt
  "$runner" shell.exe --start "$1.exe" >/dev/null 2>&1 </dev/null &
  local pid=$! id
  while kill -0 "$pid" 2>/dev/null; do
    xdotool search --onlyvisible --name "^$title\$" 2>/dev/null >>children.txt
    for id in $(xdotool search --onlyvisible --classname '^conhost\.exe$' 2>/dev/null); do
      xdotool getwindowname "$id" 2>/dev/null >>consoles.txt
    done
    sleep 0.1
  done
  wait "$pid"
  code=$?
  children=$(sort -u children.txt | wc -l)
  consoles=$(sort -u consoles.txt | tr -d '\r')
  echo "     $1: $children window(s) titled \"$title\"; console windows: ${consoles:-none}"
}
win_path() { WINEDEBUG=-all winepath -w "$work/$1" 2>/dev/null | tr -d '\r'; }

# First the display itself: the test program shows its window for a moment (code 0), or says with
# 3 that it could not create one. A server whose desktop cannot draw (seen once on a loaded
# machine, all three runs below failing with 3 and no window at all) is ended and started again
# once; a display that still cannot show a window leaves nothing to test here.
probe() { "$runner" tree/gui-child.exe "probe" 200 0 >/dev/null 2>&1 </dev/null; }
if ! probe; then
  echo "     wine could not show a window on the virtual display; its server is started again"
  wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
  if ! probe; then
    echo "skip: wine cannot show windows on the virtual display here"
    exit 77
  fi
fi

# ---- The Windows-subsystem launcher: the program's window, no console ------------------------
run gui-window
expect "GUI launcher: the program's window is shown" "1" "$children"
expect "GUI launcher: no console window" "" "$consoles"
expect "GUI launcher: the program's exit code" "5" "$code"

# ---- The console launcher started the same way: its console window ----------------------------
run console-window
expect "console launcher: the program's window is shown" "1" "$children"
expect "console launcher: its console window, titled with its path" "$(win_path console-window.exe)" \
  "$consoles"
expect "console launcher: the program's exit code" "6" "$code"

# ---- A console program under the Windows-subsystem launcher: a console of its own ------------
run gui-console
if printf '%s\n' "$consoles" | grep -qE '\\gui-console-[0-9]{15,}\\hello-setup\.exe$' &&
  [ "$(printf '%s\n' "$consoles" | wc -l)" -eq 1 ]; then
  pass "GUI launcher, console program: one console window, the program's"
else
  fail "GUI launcher, console program: one console window, the program's" "$consoles"
fi
expect "GUI launcher, console program: the program's exit code" "7" "$code"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
