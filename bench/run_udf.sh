#!/usr/bin/env bash
# UDF against Joliet: the same tree mastered twice by genisoimage, once with a UDF main tree
# (`-J -R -udf`) and once with Joliet only (`-J -R`), both packed with the defaults, and
# `korvo extract` of each timed, RUNS times alternating, medians of the wall-clock time, then
# one more run of each for its peak resident memory.
#
#   bench/run_udf.sh KORVO [RUNS] [SIZE_MIB]
#
# The tree is SIZE_MIB (default 300) MiB of whole files: /usr/share/doc, then the PE DLLs of
# wine. Time it on cores no other job uses: `taskset -c 6-14 bench/run_udf.sh ...`.
set -euo pipefail
korvo=$(realpath "$1")
runs=${2:-3}
size_mib=${3:-300}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-udf.XXXXXX")
trap 'rm -rf "$work"' EXIT

wine=""
for d in /usr/lib/x86_64-linux-gnu/wine /usr/lib/wine; do
  if [ -d "$d" ]; then wine=$d; break; fi
done
{
  find /usr/share/doc -type f -readable -printf '%s\t%p\n' 2>/dev/null | LC_ALL=C sort -t "$(printf '\t')" -k2
  if [ -n "$wine" ]; then
    find "$wine" -type f -readable -path '*-windows/*' -printf '%s\t%p\n' 2>/dev/null |
      LC_ALL=C sort -t "$(printf '\t')" -k2
  fi
} | awk -F '\t' -v limit=$((size_mib << 20)) '
  { key = tolower($2) } (key in seen) { next }
  { seen[key] = 1; total += $1; if (total > limit) exit; print $2 }' >"$work/list" || true
mkdir -p "$work/tree"
tar -cf - --no-recursion -T "$work/list" 2>/dev/null | tar -xf - -C "$work/tree"
echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sb --apparent-size "$work/tree" | cut -f1) bytes"

for kind in udf joliet; do
  opts="-J -R"
  [ $kind = udf ] && opts="-J -R -udf"
  # shellcheck disable=SC2086
  genisoimage -quiet -input-charset utf-8 $opts -o "$work/$kind.iso" "$work/tree" 2>/dev/null
  "$korvo" pack "$work/$kind.iso" -o "$work/$kind.kvo" >/dev/null
  echo "$kind: image $(stat -c %s "$work/$kind.iso") bytes, pack $(stat -c %s "$work/$kind.kvo") bytes"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for ((i = 0; i < runs; ++i)); do
  for kind in udf joliet; do
    rm -rf "$work/out"
    sync
    start=$(date +%s.%N)
    "$korvo" extract "$work/$kind.kvo" -o "$work/out" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc >>"$work/$kind.times"
  done
done
u=$(median <"$work/udf.times")
j=$(median <"$work/joliet.times")
echo "korvo extract, median of $runs: UDF ${u} s, Joliet ${j} s, Joliet/UDF $(echo "scale=2; $j / $u" | bc)"
# One more run of each for the peak resident memory.
for kind in udf joliet; do
  rm -rf "$work/out"
  /usr/bin/time -f "$kind peak %M KiB" "$korvo" extract "$work/$kind.kvo" -o "$work/out" >/dev/null
done
