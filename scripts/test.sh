#!/usr/bin/env bash
# Installs what is missing, builds the native debug build (ASan+UBSan) and both Windows builds,
# and runs every test of each: natively, and under wine for x64 and x86. Exits non-zero when any
# preset fails to build or has a failing test.
#   scripts/test.sh                 all three presets, then tsan, fuzz and the release archives
#   scripts/test.sh dev mingw32     only these
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh || exit 1

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(dev mingw64 mingw32)
jobs=$(nproc 2>/dev/null || echo 2)
# CI builds treat warnings as errors; a local run keeps them warnings.
werror=OFF
[ "${CI:-}" = true ] && werror=ON
failed=()
summary=$(mktemp)
# The wine servers this run holds, as "PREFIX TMPDIR", each ended on every way out.
held=()
release_held() {
  local h
  for h in "${held[@]}"; do
    TMPDIR=${h#* } bash scripts/wine-server.sh release "${h%% *}"
  done
  held=()
}
trap 'release_held; rm -f "$summary"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs ctest and keeps its closing count for the summary line at the end.
run_ctest() {
  local out rc
  out=$(mktemp)
  ctest "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1 >>"$summary"
  rm -f "$out"
  return "$rc"
}

# The entries of a wine prefix's temporary folder, sorted (nothing for a native preset).
list_wine_temp() {
  local t="build/$1/wineprefix/drive_c/users/$(id -un)/Temp"
  [ -d "$t" ] && ls -A "$t" | sort
  return 0
}

run_preset() {
  local p=$1
  echo "=== $p: configure and build"
  cmake --preset "$p" -DKORVO_WERROR="$werror" >/dev/null || return 1
  cmake --build --preset "$p" -j "$jobs" || return 1
  local ctest_jobs=$jobs
  # One first start of the build's private wine prefix, then every test that runs a Windows
  # program shares it (the native build runs the packed launchers in it too).
  if [[ $p == mingw* ]] || command -v wine >/dev/null 2>&1; then
    echo "=== $p: preparing the wine prefix"
    scripts/wine-run.sh "build/$p/wineprefix" --init || return 1
  fi
  echo "=== $p: tests"
  local rc=0 scratch before
  # Every test runs with a temporary folder of its own, which must be empty again afterwards
  # (under wine: the prefix's temporary folder must hold nothing new).
  scratch=$(mktemp -d)
  before=$(list_wine_temp "$p")
  # One wine server, started persistent, serves every Windows program of the tests: none meets a
  # server on its way out. wine finds it through TMPDIR, so it is started with the tests' own.
  if [ -d "build/$p/wineprefix" ]; then
    if ! TMPDIR=$scratch bash scripts/wine-server.sh hold "build/$p/wineprefix"; then
      rm -rf "$scratch"
      return 1
    fi
    held+=("$PWD/build/$p/wineprefix $scratch")
  fi
  TMPDIR=$scratch run_ctest --test-dir "build/$p" --output-on-failure -j "$ctest_jobs" || rc=1
  local left
  # wine keeps its server's socket folder (wine-XXXXXX) in the temporary folder: that is wine's,
  # and goes with the scratch folder.
  left=$( (cd "$scratch" && ls -A | grep -v '^wine-'); comm -13 <(echo "$before") <(list_wine_temp "$p") )
  if [ -n "$left" ]; then
    echo "=== $p: the tests left files in the temporary folder:"
    echo "$left" | head -20
    rc=1
  fi
  release_held
  rm -rf "$scratch"
  if [ -d "build/$p/wineprefix" ]; then
    # A CI run keeps its disk use low: the prefix is made again in 25 s when needed.
    [ "${CI:-}" = true ] && rm -rf "build/$p/wineprefix"
  fi
  return $rc
}

# Every file includes only public headers of the libraries it links.
echo "=== include check"
python3 scripts/check_includes.py || failed+=(includes)

for p in "${presets[@]}"; do
  run_preset "$p" || failed+=("$p")
done

# The suites that exercise threads under ThreadSanitizer: the lock, semaphore and worker pool
# stress tests, the extraction, the container writer and reader and its read-ahead, and the
# positional reads of the file layer (only these, so that this stays a short step).
if [ $# -eq 0 ]; then
  echo "=== tsan: thread suites"
  tsan_tests=(sync_test pool_test extract_test ciso_writer_test ciso_round_trip_test
              ciso_read_ahead_test ciso_reader_test extract_decodes_test files_test)
  tsan_regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  if ! { cmake --preset tsan -DKORVO_WERROR="$werror" >/dev/null &&
         cmake --build --preset tsan -j "$jobs" --target "${tsan_tests[@]}" &&
         run_ctest --test-dir build/tsan --output-on-failure -R "$tsan_regex"; }; then
    failed+=(tsan)
  fi
fi

# The fuzz targets, built with clang and run briefly over their seed corpora and fresh input.
if [ $# -eq 0 ] && command -v clang++ >/dev/null 2>&1; then
  if ! scripts/fuzz.sh 10; then failed+=(fuzz); fi
fi

# The release archives (scripts/dist.sh): the Windows one from the mingw trees built above, the
# Linux one from the static preset (only its korvo target); each unpacked into a fresh folder and
# tried there.
if [ $# -eq 0 ]; then
  echo "=== dist: release archives"
  if ! KORVO_WERROR=$werror bash scripts/dist.sh --smoke; then failed+=(dist); fi
fi

# One closing line over every ctest run above.
total=0; bad=0
while read -r line; do
  n=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  f=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$((total + n)); bad=$((bad + f))
done <"$summary"

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  echo "tests: $((total - bad)) passed, $bad failed"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
echo "tests: $((total - bad)) passed, $bad failed"
