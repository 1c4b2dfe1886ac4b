#!/usr/bin/env bash
# End-to-end runs of packed launchers under wine: a disc with hello-setup on it is made with
# xorriso, packed with `korvo pack --launcher ARCH` and different options into launchers, and run
# through a wrapper that prints the whole exit code.
#
# launcher_e2e.sh KORVO ARCH HELLO WRAPPER SAMPLE_DISC USERTEXT_SCRIPT WINEPREFIX
#   KORVO     the korvo tool: a Windows korvo.exe runs under wine, a native one as it is
#   ARCH      x86 or x64: the launcher the tool packs
#   HELLO     hello-setup.exe, the program on the disc
#   WRAPPER   the exit-code wrapper (Windows)
set -u
korvo=$1 arch=$2 hello=$3 wrapper=$4 disc=$5 script=$6 prefix=$7

mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
export DISPLAY=

# x64 programs run best with wine64 itself (through `wine` they pass via start.exe).
runner=wine
if [ "$arch" = "x64" ] && [ -x /usr/lib/wine/wine64 ]; then runner=/usr/lib/wine/wine64; fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >/dev/null 2>&1
  wineserver -w
fi
# The tool: a Windows build runs under wine (as the machine it was built for), a native one as is.
tool() {
  case "$korvo" in
    *.exe) "$runner" "$korvo" "$@" </dev/null ;;
    *) "$korvo" "$@" </dev/null ;;
  esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-launcher-e2e.XXXXXX")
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
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "actual:   $3"; fi
}
# expect_line NAME LINE TEXT: TEXT holds LINE as a whole line.
expect_line() {
  if printf '%s\n' "$3" | grep -qxF -- "$2"; then pass "$1"; else fail "$1" "missing line: $2" "in: $3"; fi
}

# ---- The disc and the packages --------------------------------------------------------------
mkdir -p tree/bin
cp -r "$disc"/. tree/
cp "$hello" tree/hello-setup.exe
cp "$hello" tree/autorun.exe
cp "$hello" tree/bin/hello-setup.exe
# A batch program: its two first arguments as cmd.exe gives them, its current directory, code 7.
printf '@echo off\r\necho batch: [%%1] [%%2]\r\necho cwd: %%CD%%\r\nexit /b 7\r\n' >tree/run.bat
xorriso -as mkisofs -quiet -J -R -o disc.iso tree >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }
settings_line="settings: $(head -n 1 "$disc/data/settings.ini" | tr -d '\r')"
cp "$script" texts.scf

# pack NAME OPTIONS...: NAME.exe from the disc, or the test ends.
pack() {
  local name=$1
  shift
  if ! tool pack "${disc_iso:-disc.iso}" -o "$name.exe" --launcher "$arch" --hash crc32 "$@" >pack.log 2>&1; then
    echo "korvo pack failed for $name:"
    cat pack.log
    exit 1
  fi
}
pack plain
pack e2e --run-exe hello-setup.exe --use-stderr --verify-media
pack sub --run-exe 'bin\hello-setup.exe' --use-stderr --require-administrator
pack text --run-exe hello-setup.exe --verify-media --usertext texts.scf
# --force: the launcher is made although the program is not in the image.
pack missing --run-exe nothing.exe --use-stderr --force
pack lzma2 --run-exe hello-setup.exe --use-stderr --verify-media --method lzma2
pack boot --run-exe hello-setup.exe --use-stderr
pack bootchild --run-exe hello-setup.exe --use-stderr --wait child
pack fixed --run-exe hello-setup.exe --use-stderr --run-args '/fixed "two words" back\"q' \
  --working-dir folder
pack batch --run-exe run.bat --use-stderr
# The folder itself, mastered while it is packed: no image in between.
if ! tool pack tree -o folder.exe --launcher "$arch" --hash crc32 --run-exe hello-setup.exe \
  --use-stderr >pack.log 2>&1; then
  echo "korvo pack failed for the folder:"
  cat pack.log
  exit 1
fi
# Where the container starts in a package: the end of the launcher's sections.
host_end() { tool info "$1" | sed -n 's/^host .* region from \([0-9]*\) .*/\1/p'; }
# Split into parts beside the program: the first part holds the launcher and the start. Parts are
# at least 1 MiB and a stored container is not padded, so the disc gets 2 MiB of noise to fill
# more parts after the first.
mkdir -p big
cp -r tree/. big/
head -c 2097152 /dev/urandom >big/noise.bin
xorriso -as mkisofs -quiet -J -R -o big.iso big >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }
disc_iso=big.iso pack split --run-exe hello-setup.exe --use-stderr --split 1M --method store

run() {  # run PROGRAM ARGS...: stdout of wrapper+launcher+child in $out, stderr in $err
  out=$("$runner" "$wrapper" "$@" 2>err.txt </dev/null | tr -d '\r')
  err=$(tr -d '\r' <err.txt)
  # The wrapper prints its "exit code:" line whatever the program does: without it, wine did not
  # start the wrapper at all (seen once in many runs), which is no result of the launcher's.
  if ! printf '%s\n' "$out" | grep -q '^exit code: '; then
    echo "launcher_e2e.sh: wine did not start the wrapper for $1 (no output); trying once more" >&2
    out=$("$runner" "$wrapper" "$@" 2>err.txt </dev/null | tr -d '\r')
    err=$(tr -d '\r' <err.txt)
  fi
}
exit_code() { printf '%s\n' "$out" | sed -n 's/^exit code: //p'; }
self_path() { printf '%s\n' "$out" | sed -n 's/^self: //p'; }

# ---- Arguments arrive unchanged, the folder is named after the program and goes away ----------
run e2e.exe "two words" 'q"uote' 'trail\' '' 'back\\slash "x"' 'end \' --exit 0
args=$(printf '%s\n' "$out" | grep '^arg ')
expected_args=$(printf '%s\n' 'arg 1: [two words]' 'arg 2: [q"uote]' 'arg 3: [trail\]' 'arg 4: []' \
  'arg 5: [back\\slash "x"]' 'arg 6: [end \]' 'arg 7: [--exit]' 'arg 8: [0]')
expect "arguments arrive unchanged" "$expected_args" "$args"
expect "exit code 0" "0" "$(exit_code)"
expect_line "settings read from the disc" "$settings_line" "$out"
expect "no diagnostic on success" "" "$err"
self=$(self_path)
echo "     child ran as $self"
if printf '%s\n' "$self" | grep -qE '\\e2e-[0-9]{15,}\\hello-setup\.exe$'; then
  pass "folder named after the program and the time"
else
  fail "folder named after the program and the time" "$self"
fi
folder_unix=$(WINEDEBUG=-all winepath -u "${self%\\*}" 2>/dev/null)
if [ -n "$folder_unix" ] && [ ! -e "$folder_unix" ]; then
  pass "folder deleted afterwards"
else
  fail "folder deleted afterwards" "$folder_unix"
fi

# ---- A launcher packed from the folder runs the program from the same tree --------------------
run folder.exe --exit 5
expect "folder launcher: exit code 5" "5" "$(exit_code)"
expect_line "folder launcher: settings read from the disc" "$settings_line" "$out"
expect "folder launcher: no diagnostic" "" "$err"

# ---- Exit codes come back whole --------------------------------------------------------------
for code in 0 7 99 3000000000; do
  run e2e.exe --exit "$code"
  expect "exit code $code" "$code" "$(exit_code)"
done
expect "child's 99 is no failure of the launcher" "" "$err"

# ---- Pipes reach the child -------------------------------------------------------------------
pipe_run() { printf 'alpha\nbeta gamma\n' | "$runner" "$wrapper" e2e.exe --stdin 2>/dev/null | cat | tr -d '\r'; }
out=$(pipe_run)
# As in run(): no "exit code:" line at all means wine did not start the wrapper.
if ! printf '%s\n' "$out" | grep -q '^exit code: '; then
  echo "launcher_e2e.sh: wine did not start the wrapper for the pipe run (no output); trying once more" >&2
  out=$(pipe_run)
fi
expect "stdin pipe reaches the child" "$(printf 'stdin: alpha\nstdin: beta gamma')" \
  "$(printf '%s\n' "$out" | grep '^stdin: ')"

# ---- An LZMA2 package extracts, verifies and runs ------------------------------------------
expect "lzma2 package named so" "method        lzma2" "$(tool info lzma2.exe | tr -d '\r' | grep '^method ')"
run lzma2.exe --exit 3
expect "lzma2 package's child ran" "3" "$(exit_code)"
expect_line "lzma2 package's disc read" "$settings_line" "$out"
expect "lzma2 package: no diagnostic" "" "$err"

# ---- run_exe in a sub-folder (the stub also requires an administrator); no options ---------
run sub.exe --exit 5
expect "sub-folder child ran" "5" "$(exit_code)"
if self_path | grep -qE '\\sub-[0-9]{15,}\\bin\\hello-setup\.exe$'; then pass "sub-folder path"; else
  fail "sub-folder path" "$(self_path)"; fi
expect_line "sub-folder child finds the disc's settings" "$settings_line" "$out"

run plain.exe --exit 3
expect "no options: autorun.exe ran" "3" "$(exit_code)"
if self_path | grep -qE '\\plain-[0-9]{15,}\\autorun\.exe$'; then pass "no options: autorun path"; else
  fail "no options: autorun path" "$(self_path)"; fi
expect "no options: no diagnostics" "" "$err"

# ---- Ctrl+C while the child runs: the launcher stays, passes the child's code on, cleans up ---
# The wrapper, the launcher and the child share one new process group, which gets the SIGINT.
setsid "$runner" "$wrapper" e2e.exe --sleep 30000 --ctrl-c-exit 42 </dev/null >ctrlc.out \
  2>ctrlc.err &
group=$!
for _ in $(seq 300); do
  grep -q '^sleeping' ctrlc.out 2>/dev/null && break
  sleep 0.1
done
kill -INT -- -"$group" 2>/dev/null
wait "$group"
out=$(tr -d '\r' <ctrlc.out)
expect "Ctrl+C: the launcher passes the child's code on" "42" "$(exit_code)"
expect_line "Ctrl+C: the child saw it" "ctrl-c" "$out"
self=$(self_path)
folder_unix=$(WINEDEBUG=-all winepath -u "${self%\\*}" 2>/dev/null)
if [ -n "$self" ] && [ -n "$folder_unix" ] && [ ! -e "$folder_unix" ]; then
  pass "Ctrl+C: folder deleted after the child ended"
else
  fail "Ctrl+C: folder deleted after the child ended" "$self" "$folder_unix"
fi

# ---- A killed launcher: its folder stays while its child runs, the next start sweeps it after --
"$runner" e2e.exe --sleep 4000 </dev/null >killed.out 2>/dev/null &
victim=$!
for _ in $(seq 300); do
  grep -q '^sleeping' killed.out 2>/dev/null && break
  sleep 0.1
done
kill -KILL "$victim" 2>/dev/null
wait "$victim" 2>/dev/null
self=$(sed -n 's/^self: //p' killed.out | tr -d '\r')
killed_unix=$(WINEDEBUG=-all winepath -u "${self%\\*}" 2>/dev/null)
if [ -n "$self" ] && [ -n "$killed_unix" ] && [ -d "$killed_unix" ]; then
  pass "killed launcher: its folder stays"
else
  fail "killed launcher: its folder stays" "$self" "$killed_unix"
fi
run e2e.exe --exit 0
if [ -n "$killed_unix" ] && [ -f "$killed_unix/hello-setup.exe" ]; then
  pass "killed launcher: a start while its child runs leaves the folder alone"
else
  fail "killed launcher: a start while its child runs leaves the folder alone" "$killed_unix"
fi
# The child sleeps 4 s after its line of "sleeping", which came before the kill.
sleep 5
run e2e.exe --exit 0
if [ -n "$killed_unix" ] && [ ! -e "$killed_unix" ]; then
  pass "killed launcher: the next start after its child ended sweeps the folder"
else
  fail "killed launcher: the next start after its child ended sweeps the folder" "$killed_unix"
fi

# ---- A bootstrapper that hands over and exits: the folder stays for the whole program ---------
# The reader, started by the child, reads the disc's settings 2 s after the child has ended: from
# the folder's own copy of the program, and from a copy outside the folder given the folder's path.
cp "$hello" reader.exe
reader_win=$(WINEDEBUG=-all winepath -w "$work/reader.exe" 2>/dev/null | tr -d '\r')
late_line="late $settings_line"
# folder_gone NAME: the folder of the child that printed $out is no longer there.
folder_gone() {
  local self folder_unix
  self=$(self_path)
  folder_unix=$(WINEDEBUG=-all winepath -u "${self%\\*}" 2>/dev/null)
  if [ -n "$self" ] && [ -n "$folder_unix" ] && [ ! -e "$folder_unix" ]; then pass "$1"; else
    fail "$1" "$self" "$folder_unix"; fi
}
run boot.exe --spawn-late 2000 --exit 3
expect "bootstrapper: its own exit code" "3" "$(exit_code)"
expect_line "bootstrapper: the reader in the folder read its files after it ended" "$late_line" "$out"
expect "bootstrapper: no diagnostic" "" "$err"
folder_gone "bootstrapper: the folder is gone once the reader ended"
run boot.exe --spawn-late 2000 --reader "$reader_win" --exit 4
expect "bootstrapper, outside reader: its own exit code" "4" "$(exit_code)"
expect_line "bootstrapper: a reader outside the folder read its files" "$late_line" "$out"
folder_gone "bootstrapper, outside reader: the folder is gone once the reader ended"
# --wait child: the folder goes with the child, before the reader looks.
run bootchild.exe --spawn-late 2000 --reader "$reader_win" --exit 5
expect "--wait child: the child's exit code" "5" "$(exit_code)"
expect_line "--wait child: the folder was gone when the reader looked" "late settings: (none)" "$out"
folder_gone "--wait child: the folder is gone"

# ---- Fixed arguments, the working folder, a batch program -------------------------------------
run fixed.exe "user arg" --cwd
expect "--run-args: fixed arguments before the user's" \
  "$(printf '%s\n' 'arg 1: [/fixed]' 'arg 2: [two words]' 'arg 3: [back"q]' 'arg 4: [user arg]' 'arg 5: [--cwd]')" \
  "$(printf '%s\n' "$out" | grep '^arg ')"
self=$(self_path)
expect "--working-dir folder: the child starts in the folder" "cwd: ${self%\\*}" \
  "$(printf '%s\n' "$out" | grep '^cwd: ')"
caller_win=$(WINEDEBUG=-all winepath -w "$work" 2>/dev/null | tr -d '\r')
run e2e.exe --cwd
expect "working folder by default: the caller's" "cwd: $caller_win" \
  "$(printf '%s\n' "$out" | grep '^cwd: ')"
run batch.exe "a & b" "c|d>e"
expect "batch program: its exit code through cmd.exe" "7" "$(exit_code)"
expect_line "batch program: arguments reach it as written" 'batch: ["a & b"] ["c|d>e"]' "$out"
expect "batch program: no diagnostic" "" "$err"
run batch.exe "50%"
expect "batch program: an argument cmd.exe would change is refused" "99" "$(exit_code)"
expect_line "batch program: the refusal is said" \
  "argument 1 holds a character that cmd.exe would not pass on as written (\" % or a line break)" "$err"

# ---- A temporary folder whose path is longer than 260 characters ------------------------------
# (winepath cuts its answers at 260 characters: the Windows path is put together here.)
long_temp="$work/long-temp"
long_temp_win="$(WINEDEBUG=-all winepath -w "$work" 2>/dev/null | tr -d '\r')\\long-temp"
for part in a b c d e f; do
  name="$(printf "$part%.0s" $(seq 48)) dir"
  long_temp="$long_temp/$name"
  long_temp_win="$long_temp_win\\$name"
done
mkdir -p "$long_temp"
out=$(KORVO_WRAPPER_TEMP="$long_temp_win" "$runner" "$wrapper" e2e.exe --exit 8 2>err.txt </dev/null |
  tr -d '\r')
err=$(tr -d '\r' <err.txt)
expect "long temporary folder (${#long_temp_win} characters): the child ran" "8" "$(exit_code)"
expect_line "long temporary folder: the child found the disc's settings" "$settings_line" "$out"
expect "long temporary folder: no diagnostic" "" "$err"
expect "long temporary folder: the folder is gone" "" "$(ls -A "$long_temp")"
rm -rf "$work/long-temp"

# ---- A damaged block: verification fails, two lines and the words, 99, the message box --------
cp e2e.exe damaged.exe
stub_size=$(host_end e2e.exe)
# The first stored block (the image's zero-filled system area) starts right after the 96-byte part
# header: the volume descriptors further on still open, the verification finds the damage.
offset=$((stub_size + 96 + 4))
byte=$(od -An -t u1 -j "$offset" -N 1 damaged.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of=damaged.exe bs=1 seek="$offset" conv=notrunc status=none
run damaged.exe --exit 0
expect "damaged: exit code 99" "99" "$(exit_code)"
echo "     stderr: $err"
code=$(printf '%s\n' "$err" | sed -n 's/^error \([0-9]*\) while verifying media$/\1/p')
if [ -n "$code" ]; then
  expect "damaged: two diagnostic lines with one code" \
    "$(printf 'error %s while verifying media\nerror %s mounting media, assuming corrupt/incomplete' "$code" "$code")" \
    "$(printf '%s\n' "$err" | head -n 2)"
else
  fail "damaged: two diagnostic lines with one code" "$err"
fi
# Then the image layer's words on the damaged block, on one line of their own.
if [ "$(printf '%s\n' "$err" | wc -l)" -eq 3 ] && [ -n "$(printf '%s\n' "$err" | sed -n 3p)" ]; then
  pass "damaged: the words follow"
else
  fail "damaged: the words follow" "$err"
fi
if printf '%s\n' "$out" | grep -q '^self: '; then fail "damaged: child did not run" "$out"; else
  pass "damaged: child did not run"; fi

# The message box as the user would see it, read from a relay trace of MessageBoxW.
# The setting lives in the server that serves every run of the test (held persistent by the
# test run), so the next program started sees it at once.
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d user32.MessageBoxW /f \
  >/dev/null 2>&1
WINEDEBUG=-all,+relay "$runner" damaged.exe </dev/null >/dev/null 2>relay.txt
call=$(grep -a 'Call user32.MessageBoxW(' relay.txt | head -n 1)
echo "     ${call#*Call }"
damaged_win=$(WINEDEBUG=-all winepath -w "$work/damaged.exe" 2>/dev/null | tr -d '\r')
caption='L"Media Corrupt or Incomplete"'
if printf '%s' "$call" | grep -qF -- "$caption,00000030)"; then pass "message box caption and style"; else
  fail "message box caption and style" "$call"; fi
text_head='L"The file \"'
if printf '%s' "$call" | grep -qF -- "$text_head" &&
  printf '%s' "$call" | grep -qF -- 'is incomplete, corrupt, or missing additional part files.\n"' &&
  printf '%s' "$call" | grep -qF -- "damaged.exe"; then
  pass "message box text names the program ($damaged_win)"
else
  fail "message box text" "$call"
fi

# The package's own texts replace the built-in ones, nested references included.
cp text.exe damaged-text.exe
offset=$(($(host_end text.exe) + 96 + 4))
byte=$(od -An -t u1 -j "$offset" -N 1 damaged-text.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
  dd of=damaged-text.exe bs=1 seek="$offset" conv=notrunc status=none
WINEDEBUG=-all,+relay "$runner" damaged-text.exe </dev/null >/dev/null 2>relay.txt
call=$(grep -a 'Call user32.MessageBoxW(' relay.txt | head -n 1)
if printf '%s' "$call" | grep -qF -- 'L"Kaputt: Verifying Media",00000030)'; then
  pass "user-text script sets the caption"
else
  fail "user-text script sets the caption" "$call"
fi

# ---- A missing program, a missing part: 99 with the line that says so ------------------------
run missing.exe
expect "missing program: exit code 99" "99" "$(exit_code)"
if printf '%s\n' "$err" | grep -qE '^error 2 running ".*\\missing-[0-9]{15,}\\nothing\.exe"$'; then
  pass "missing program: its diagnostic line"
else
  fail "missing program: its diagnostic line" "$err"
fi
run split.exe --exit 4
expect "split package runs" "4" "$(exit_code)"
parts=$(ls split.exe.* 2>/dev/null | wc -l)
if [ "$parts" -ge 2 ]; then pass "split package has $parts more parts"; else
  fail "split package has parts" "$(ls)"; fi
rm -f split.exe.001
run split.exe
expect "missing part: exit code 99" "99" "$(exit_code)"
# The media opens without the part; the extraction meets the data that lies in it, and says so as
# incomplete media. Its words, if any, follow on one line.
expect "missing part: its diagnostic lines" \
  "$(printf 'error 2 extracting media\nerror 2 mounting media, assuming corrupt/incomplete')" \
  "$(printf '%s\n' "$err" | head -n 2)"
if [ "$(printf '%s\n' "$err" | wc -l)" -le 3 ]; then pass "missing part: one line of words at most"
else fail "missing part: one line of words at most" "$err"; fi
WINEDEBUG=-all,+relay "$runner" split.exe </dev/null >/dev/null 2>relay.txt
call=$(grep -a 'Call user32.MessageBoxW(' relay.txt | head -n 1)
if printf '%s' "$call" | grep -qF -- 'L"Media Corrupt or Incomplete",00000030)' &&
  printf '%s' "$call" | grep -qF -- 'is incomplete, corrupt, or missing additional part files.\n"'; then
  pass "missing part: the corrupt-media message box"
else
  fail "missing part: the corrupt-media message box" "$call"
fi

# ---- A signed launcher still runs and still opens -----------------------------------------------
if command -v osslsigncode >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
    -subj '/CN=Korvo test signer' >/dev/null 2>&1
  if osslsigncode sign -certs cert.pem -key key.pem -in e2e.exe -out signed.exe >sign.log 2>&1; then
    run signed.exe "signed run" --exit 6
    expect "signed launcher runs" "6" "$(exit_code)"
    expect_line "signed launcher passes its arguments" "arg 1: [signed run]" "$out"
    if tool info signed.exe | grep -q '(signed)'; then pass "signed launcher opens as signed"; else
      fail "signed launcher opens as signed" "$(tool info signed.exe 2>&1)"; fi
  else
    fail "osslsigncode signs the launcher" "$(cat sign.log)"
  fi
else
  echo "skip signing: osslsigncode or openssl missing"
fi

# ---- A folder packed by korvo arrives whole where the launcher extracts it ---------------------
# Long, Unicode and nested names, an empty file and an empty folder, files of a few sizes; the
# program run is a batch file that copies the extraction folder out before the launcher deletes it.
mkdir -p mtree/"ünïcödé dir"/"日本語" mtree/empty-folder mtree/a/b/c/d/e/f/g/h
printf 'x' >mtree/one.txt
: >mtree/empty.txt
head -c 2048 /dev/urandom >mtree/a/b/c/d/e/f/g/h/block.bin
head -c 300001 /dev/urandom >mtree/"ünïcödé dir"/"日本語"/"ファイル.bin"
printf 'long\n' >mtree/"a name that is rather long, with spaces and more than sixty-four characters.txt"
printf '@echo off\r\nxcopy /E /I /Q /Y /H "%%~dp0." "%%~1" >nul\r\nexit /b %%errorlevel%%\r\n' >mtree/copy.bat
if tool pack mtree -o mtree.exe --launcher "$arch" --hash crc32 --run-exe copy.bat --use-stderr \
    >pack.log 2>&1; then
  run mtree.exe "$(WINEDEBUG=-all winepath -w "$work/mout" 2>/dev/null | tr -d '\r')"
  expect "mastered folder launcher: exit code 0" "0" "$(exit_code)"
  # The owner marker is the launcher's own, in every extraction folder; the batch file is ours.
  rm -f mtree/copy.bat mout/copy.bat mout/~korvo-owner.txt
  if diff -r mtree mout >diff.log 2>&1; then
    pass "mastered folder launcher: the tree arrives whole"
    (cd mtree && find . -type f -printf '%P %TY-%Tm-%Td %TH:%TM:%.2TS\n' | sort) >times.want
    (cd mout && find . -type f -printf '%P %TY-%Tm-%Td %TH:%TM:%.2TS\n' | sort) >times.got
    expect "mastered folder launcher: file times to the second" "$(cat times.want)" "$(cat times.got)"
  else
    fail "mastered folder launcher: the tree arrives whole" "$(head -20 diff.log)"
  fi
else
  fail "korvo pack of a folder with Unicode names" "$(cat pack.log)"
fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
