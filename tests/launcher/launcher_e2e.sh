#!/usr/bin/env bash
# End-to-end runs of packed launchers under wine: a disc with hello-setup on it is made with
# xorriso, packed with `korvo pack --host` into launcher stubs with different options, and run
# through a wrapper that prints the whole exit code.
#
# launcher_e2e.sh KORVO PLAIN_STUB E2E_STUB SUB_STUB TEXT_STUB HELLO WRAPPER SAMPLE_DISC WINEPREFIX
#   PLAIN_STUB  the launcher without options (runs autorun.exe)
#   E2E_STUB    run_exe hello-setup.exe, use_stderr, verify_media
#   SUB_STUB    run_exe bin\hello-setup.exe, use_stderr, require_administrator
#   TEXT_STUB   run_exe hello-setup.exe, verify_media, a user-text script (usertext.scf)
set -u
korvo=$1 plain=$2 e2e=$3 sub=$4 text=$5 hello=$6 wrapper=$7 disc=$8 prefix=$9

mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
export DISPLAY=

# x64 programs run best with wine64 itself (through `wine` they pass via start.exe).
peoff=$(od -An -t u4 -j 60 -N 4 "$plain" | tr -d ' ')
machine=$(od -An -t x2 -j $((peoff + 4)) -N 2 "$plain" | tr -d ' ')
runner=wine
if [ "$machine" = "8664" ] && [ -x /usr/lib/wine/wine64 ]; then runner=/usr/lib/wine/wine64; fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >/dev/null 2>&1
  wineserver -w
fi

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
xorriso -as mkisofs -quiet -J -R -o disc.iso tree >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }
settings_line="settings: $(head -n 1 "$disc/data/settings.ini" | tr -d '\r')"

cp "$plain" stub-plain.exe
cp "$e2e" stub-e2e.exe
cp "$sub" stub-sub.exe
cp "$text" stub-text.exe
for kind in plain e2e sub text; do
  if ! "$runner" "$korvo" pack disc.iso -o "$kind.exe" --host "stub-$kind.exe" --hash crc32 \
      >pack.log 2>&1 </dev/null; then
    echo "korvo pack failed for $kind:"
    cat pack.log
    exit 1
  fi
done

run() {  # run PROGRAM ARGS...: stdout of wrapper+launcher+child in $out, stderr in $err
  out=$("$runner" "$wrapper" "$@" 2>err.txt </dev/null | tr -d '\r')
  err=$(tr -d '\r' <err.txt)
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

# ---- Exit codes come back whole --------------------------------------------------------------
for code in 0 7 99 3000000000; do
  run e2e.exe --exit "$code"
  expect "exit code $code" "$code" "$(exit_code)"
done
expect "child's 99 is no failure of the launcher" "" "$err"

# ---- Pipes reach the child -------------------------------------------------------------------
out=$(printf 'alpha\nbeta gamma\n' | "$runner" "$wrapper" e2e.exe --stdin 2>/dev/null | cat | tr -d '\r')
expect "stdin pipe reaches the child" "$(printf 'stdin: alpha\nstdin: beta gamma')" \
  "$(printf '%s\n' "$out" | grep '^stdin: ')"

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

# ---- A damaged block: verification fails, two lines, 99, the message box ---------------------
cp e2e.exe damaged.exe
stub_size=$(stat -c %s stub-e2e.exe)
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
    "$err"
else
  fail "damaged: two diagnostic lines with one code" "$err"
fi
if printf '%s\n' "$out" | grep -q '^self: '; then fail "damaged: child did not run" "$out"; else
  pass "damaged: child did not run"; fi

# The message box as the user would see it, read from a relay trace of MessageBoxW.
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d user32.MessageBoxW /f \
  >/dev/null 2>&1
wineserver -w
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
offset=$(($(stat -c %s stub-text.exe) + 96 + 4))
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

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
