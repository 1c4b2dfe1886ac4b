#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, `fuzz` preset) and runs each for SECONDS (default 60)
# on top of its seed corpus. Any crash, leak or sanitizer report fails the run.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
# CI builds treat warnings as errors.
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake --preset fuzz -DKORVO_WERROR="$werror" >/dev/null || exit 1
cmake --build --preset fuzz -j "$jobs" --target fuzzers || exit 1
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  while IFS= read -r t; do targets+=("$t"); done < <(ls build/fuzz/fuzz 2>/dev/null | grep '^fuzz_' | grep -v '\.')
fi
rc=0
for t in "${targets[@]}"; do
  work="build/fuzz/corpus-work/$t"
  mkdir -p "$work"
  seeds="fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  echo "=== fuzz $t for ${secs}s"
  if ! "build/fuzz/fuzz/$t" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$work" $seeds >"build/fuzz/$t.log" 2>&1; then
    echo "fuzz $t FAILED:"; tail -40 "build/fuzz/$t.log"; rc=1
  fi
done
exit $rc
