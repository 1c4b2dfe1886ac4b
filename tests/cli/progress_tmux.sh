#!/usr/bin/env bash
# The progress line as a user sees it, in a terminal 40 columns wide (a tmux pane, read back with
# capture-pane): while korvo cats a large file into a slow pipe and while it extracts a large
# image, the line says how far it is, never reaches the last column (so it never wraps), and
# nothing of it is left once the command is done; with standard error in a file nothing is drawn.
#   progress_tmux.sh KORVO
set -uo pipefail
korvo=$1
for tool in tmux xorriso; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-progress-XXXXXX")
# The server's socket lives in the work folder, so that it goes with it.
socket="$work/tmux.sock"
cleanup() {
  tmux -S "$socket" kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
fail() {
  echo "FAIL: $*"
  exit 1
}

# 600 MiB of zeros in an image, packed: the container is small, its file is not.
mkdir src
truncate -s 600M src/big.bin
echo hello >src/small.txt
xorriso -as mkisofs -quiet -J -o big.iso src 2>/dev/null || fail "xorriso could not make the image"
rm -rf src
"$korvo" pack -q big.iso -o big.kvo --method store --hash crc32 || fail "pack failed"
rm -f big.iso

width=40
# Runs the command in a fresh pane `width` columns wide and collects what the pane shows (lines
# joined where they wrapped) until the command says it ended: every screen in screens.txt, the
# last in last.txt.
watch() {
  : >screens.txt
  tmux -S "$socket" -f /dev/null new-session -d -x "$width" -y 12 \
    "cd '$work' && $1; echo \"EXIT=\$?\"; sleep 600" || fail "tmux did not start"
  local i
  for ((i = 0; i < 2400; ++i)); do
    tmux -S "$socket" capture-pane -p -J >screen.txt 2>/dev/null
    cat screen.txt >>screens.txt
    grep -q '^EXIT=' screen.txt && break
    sleep 0.05
  done
  cp screen.txt last.txt
  tmux -S "$socket" kill-server >/dev/null 2>&1
  grep -q '^EXIT=0$' last.txt || { cat last.txt; fail "'$1' did not end well"; }
}

# Every progress line seen: the label, the percentage, and shorter than the pane.
check_lines() {
  local label=$1 line seen=0
  while IFS= read -r line; do
    case $line in
      "$label"*)
        seen=1
        [ ${#line} -lt "$width" ] || fail "a line of ${#line} columns in $width: '$line'"
        [[ $line =~ ^$label(\ \ [0-9.]+\ [KMG]?i?B\ of\ [0-9.]+\ [KMG]?i?B)?\ \ [0-9]+%$ ]] ||
          fail "not a progress line: '$line'"
        ;;
    esac
  done <screens.txt
  return $((1 - seen))
}

# A pipe whose reader waits holds the copy still, with its line on the screen.
watch "'$korvo' cat big.kvo big.bin | { sleep 2; cat >/dev/null; }"
check_lines copying || fail "no progress line seen while copying"
[ "$(grep -v '^$' last.txt)" = "EXIT=0" ] || { cat -A last.txt; fail "the copying line left something"; }

watch "'$korvo' extract big.kvo -o out"
check_lines extracting || echo "note: the extraction was done before any screen showed its line"
# Only the summary (joined where it wrapped) and the exit line: nothing of the progress line.
grep -v '^$' last.txt >shown.txt
[ "$(sed -n '$p' shown.txt)" = "EXIT=0" ] && [ "$(wc -l <shown.txt)" = 2 ] &&
  grep -Eq '^extracted 2 files, 629145606 bytes into out in [0-9.:]+( s)?$' shown.txt ||
  { cat -A last.txt; fail "not the summary and the exit line alone"; }
[ "$(stat -c %s out/big.bin)" = 629145600 ] || fail "big.bin was not extracted whole"
rm -rf out

# Standard error in a file: not a byte of progress.
"$korvo" extract big.kvo -o out 2>err.txt >out.txt || fail "extract failed"
[ -s err.txt ] && fail "standard error got: $(head -c 200 err.txt | od -c | head -5)"
"$korvo" cat big.kvo big.bin 2>err.txt | cat >/dev/null
[ -s err.txt ] && fail "cat's standard error got something"
echo "progress lines fit $width columns and leave nothing behind"
