#!/usr/bin/env bash
# The progress window under a virtual X display: a Windows-subsystem launcher whose disc takes
# seconds to extract shows a window titled "Extracting Media" while it extracts (found by its title
# with xdotool; its picture goes into this log as a base64 PNG), then runs its program; the same
# launcher packed with --no-progress shows none. Skips (77) without Xvfb, xdotool or xwd.
#
# launcher_progress_e2e.sh KORVO HELLO WRAPPER WINEPREFIX   (x64 programs)
set -u
korvo=$1 hello=$2 wrapper=$3 prefix=$4

for tool in Xvfb xdotool xwd xorriso; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
done
runner=wine
[ -x /usr/lib/wine/wine64 ] && runner=/usr/lib/wine/wine64
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-launcher-progress.XXXXXX")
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

# A disc whose extraction takes seconds however many cores decode it: 80 MB of text that LZMA
# decodes slowly, and 3,000 small files, each of which the launcher creates, writes and reads
# back under wine.
mkdir -p tree/many
cp "$hello" tree/autorun.exe
head -c 60M /dev/urandom | base64 -w 0 >tree/data.txt
head -c 3000000 /dev/urandom | base64 -w 1000 | split -l 1 -a 4 - tree/many/f
xorriso -as mkisofs -quiet -J -R -o disc.iso tree >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }
rm -rf tree
for name in shown hidden; do
  extra=()
  [ "$name" = hidden ] && extra=(--no-progress)
  if ! "$korvo" pack disc.iso -o "$name.exe" --launcher x64-gui --level 1 --hash crc32 \
      --threads 4 "${extra[@]}" >pack.log 2>&1; then
    echo "korvo pack failed for $name:"
    cat pack.log
    exit 1
  fi
done
rm disc.iso

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>display.txt 2>/dev/null &
xpid=$!
for _ in $(seq 100); do [ -s display.txt ] && break; sleep 0.1; done
[ -s display.txt ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat display.txt)

# run NAME: runs NAME.exe through the wrapper and watches the display while it runs; the titles
# of the progress windows seen go into $seen, the first extraction window's picture into shot.xwd.
run() {
  seen=""
  "$runner" "$wrapper" "$1.exe" --exit 3 >out.txt 2>&1 </dev/null &
  local pid=$! id title
  while kill -0 "$pid" 2>/dev/null; do
    for title in "Verifying Media" "Extracting Media"; do
      id=$(xdotool search --name "^$title\$" 2>/dev/null | head -n 1)
      [ -n "$id" ] || continue
      case "$seen" in *"[$title]"*) continue ;; esac
      seen="$seen[$title]"
      [ "$title" = "Extracting Media" ] && xwd -id "$id" -silent >shot.xwd 2>/dev/null
    done
    sleep 0.1
  done
  wait "$pid"
  code=$(tr -d '\r' <out.txt | sed -n 's/^exit code: //p')
}

# The window's picture as a PNG, printed in base64 (Python's standard library only).
picture() {
  /usr/bin/python3 - shot.xwd <<'PY'
import base64, struct, sys, zlib
d = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", d[:100])
size, width, height, order, line, colors = h[0], h[4], h[5], h[7], h[12], h[19]
at = size + colors * 12
rows = []
for y in range(height):
    row = d[at + y * line:at + y * line + width * 4]
    px = bytearray(b"\0")
    for x in range(width):
        p = row[4 * x:4 * x + 4]
        b, g, r = (p[0], p[1], p[2]) if order == 0 else (p[3], p[2], p[1])
        px += bytes((r, g, b))
    rows.append(bytes(px))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
print("screenshot %dx%d, PNG in base64:" % (width, height))
print(base64.encodebytes(png).decode(), end="")
PY
}

run shown
case "$seen" in
  *"[Extracting Media]"*) pass "the extraction shows its progress window" ;;
  *) fail "the extraction shows its progress window" "windows seen: ${seen:-none}" ;;
esac
[ "$code" = 3 ] && pass "the program ran after it (exit code 3)" || fail "exit code" "$code"
if [ -s shot.xwd ]; then
  picture || fail "the screenshot could not be converted"
  rm -f shot.xwd
fi

run hidden
[ -z "$seen" ] && pass "--no-progress shows no window" || fail "--no-progress shows no window" "$seen"
[ "$code" = 3 ] && pass "the program ran (exit code 3)" || fail "exit code" "$code"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
