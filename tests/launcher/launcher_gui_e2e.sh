#!/usr/bin/env bash
# The Windows-subsystem launcher under wine: packed with `korvo pack --launcher ARCH-gui`, it is a
# subsystem 2 program (pefile reads the header), korvo info says so, and it runs the program on
# its disc with the arguments given and passes its whole exit code on; the console launcher stays
# subsystem 3.
#
# launcher_gui_e2e.sh KORVO ARCH HELLO WRAPPER WINEPREFIX
#   KORVO     the korvo tool: a Windows korvo.exe runs under wine, a native one as it is
#   ARCH      x86 or x64
#   HELLO     hello-setup.exe, the program on the disc
#   WRAPPER   the exit-code wrapper (Windows)
set -u
korvo=$1 arch=$2 hello=$3 wrapper=$4 prefix=$5

mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
export DISPLAY=

runner=wine
if [ "$arch" = "x64" ] && [ -x /usr/lib/wine/wine64 ]; then runner=/usr/lib/wine/wine64; fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >/dev/null 2>&1
  wineserver -w
fi
tool() {
  case "$korvo" in
    *.exe) "$runner" "$korvo" "$@" </dev/null | tr -d '\r' ;;
    *) "$korvo" "$@" </dev/null ;;
  esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-launcher-gui.XXXXXX")
trap 'rm -rf "$work"' EXIT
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

mkdir -p tree
cp "$hello" tree/autorun.exe
xorriso -as mkisofs -quiet -J -R -o disc.iso tree >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }
for kind in "$arch-gui" "$arch"; do
  if ! tool pack disc.iso -o "$kind.exe" --launcher "$kind" --use-stderr >pack.log 2>&1; then
    echo "korvo pack failed for $kind:"
    cat pack.log
    exit 1
  fi
done

# ---- The header says which subsystem ---------------------------------------------------------
if /usr/bin/python3 -c 'import pefile' 2>/dev/null; then
  subsystem() {
    /usr/bin/python3 -c 'import pefile, sys; print(pefile.PE(sys.argv[1], fast_load=True).OPTIONAL_HEADER.Subsystem)' "$1"
  }
  expect "GUI launcher is subsystem 2" "2" "$(subsystem "$arch-gui.exe")"
  expect "console launcher is subsystem 3" "3" "$(subsystem "$arch.exe")"
else
  echo "skip subsystem check: no python3-pefile under /usr/bin/python3"
fi
expect "info names the Windows subsystem" "subsystem     windows (no console)" \
  "$(tool info "$arch-gui.exe" | grep '^subsystem')"
expect "info names the console subsystem" "subsystem     console" \
  "$(tool info "$arch.exe" | grep '^subsystem')"

# ---- It runs the program and passes its exit code on -----------------------------------------
run() {
  out=$("$runner" "$wrapper" "$@" 2>err.txt </dev/null | tr -d '\r')
  if ! printf '%s\n' "$out" | grep -q '^exit code: '; then
    echo "launcher_gui_e2e.sh: wine did not start the wrapper for $1 (no output); trying once more" >&2
    out=$("$runner" "$wrapper" "$@" 2>err.txt </dev/null | tr -d '\r')
  fi
}
for code in 0 7 3000000000; do
  run "$arch-gui.exe" "two words" --exit "$code"
  expect "GUI launcher passes exit code $code" "$code" "$(printf '%s\n' "$out" | sed -n 's/^exit code: //p')"
done
expect "the child's output reaches the caller" "arg 1: [two words]" \
  "$(printf '%s\n' "$out" | grep '^arg 1: ')"
expect "no diagnostic" "" "$(tr -d '\r' <err.txt)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
