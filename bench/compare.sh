#!/usr/bin/env bash
# Korvo next to the tools a user would otherwise pick, on one disc of real files, in one run.
#
#   bench/compare.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
#
# BUILD_DIR defaults to build/release (configured with the release preset when missing), RUNS to
# 5, SIZE_MIB to 400. The disc is mastered with xorriso from SIZE_MIB MiB of whole files: the
# documentation under /usr/share/doc (many small texts) and the PE DLLs of wine (machine code),
# or, where wine is missing, files from /usr/lib and /usr/bin. It is packed with `korvo pack`
# (the defaults: LZMA, 4 MiB blocks, SHA-256), with `korvo pack --method lzma2` and with
# `xz -6 -T0 --block-size=4MiB`; the same tree is also mastered as a UDF disc and a Joliet disc
# with genisoimage (korvo takes UDF as the main tree) and packed, and made into a `makeself --xz`
# self-extractor; the tree itself is packed with `korvo pack DIR` against xorriso then `korvo pack
# IMAGE` (and `makeself --xz`). Then each pair below runs RUNS times, alternating, with warm caches, every output into a fresh folder on
# the same file system, `sync` between runs (not timed). Printed: the median wall-clock seconds,
# megabytes (10^6 bytes) of image per second, the peak resident memory of any run
# (/usr/bin/time -f %M), and the speed ratio (reference time / korvo time: above 1 korvo is
# faster).
#
# Every row runs twice: on all the machine's cores, then pinned to two of them (taskset), as on
# the two-core machines of many users and CI. TWO_CORES=0 leaves the second pass out.
#
# ROWS, when set, is an extended regular expression: only the rows whose name matches it run
# (ROWS='to nowhere|Extracting the container( \(one thread\))?$' gives `cat`, extract and
# the one-thread extract); the targets of the rows left out print as not measured.
#
# BASELINE, when set, names another korvo binary (an older build, say): the rows of `korvo
# extract`, `korvo extract --threads 1` and `korvo cat` then run it too, alternating with the
# others on the same files, so that before and after are timed under the same load.
#
# Everything lives in one temporary folder (under $TMPDIR) that is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
size_mib=${3:-400}

for tool in xorriso genisoimage makeself taskset xz 7zz sha256sum /usr/bin/time; do
  command -v "$tool" >/dev/null || {
    echo "compare: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$build/build.ninja" ]; then cmake --preset release -B "$build" >/dev/null; fi
cmake --build "$build" --target korvo >/dev/null
korvo=$(cd "$build" && pwd)/src/cli/korvo

# ---- The disc ----------------------------------------------------------------------------------

sources=(/usr/share/doc)
wine=""
for d in /usr/lib/x86_64-linux-gnu/wine /usr/lib/i386-linux-gnu/wine /usr/lib/wine /usr/lib64/wine; do
  if [ -d "$d" ]; then wine=$d; break; fi
done
if [ -n "$wine" ]; then sources+=("$wine"); else sources+=(/usr/lib /usr/bin); fi

# Whole regular files in path order, so that the same machine gives the same disc: first the
# documentation, then the machine code up to the size. Of wine only the Windows side (PE files),
# which a program's disc would hold.
src=$work/tree
mkdir -p "$src"
listed() { LC_ALL=C sort -t "$(printf '\t')" -k2; }
{
  find /usr/share/doc -type f -readable -printf '%s\t%p\n' 2>/dev/null | listed
  if [ -n "$wine" ]; then
    find "$wine" -type f -readable -path '*-windows/*' -printf '%s\t%p\n' 2>/dev/null | listed
  fi
  find "${sources[@]:1}" -type f -readable -size +1k -printf '%s\t%p\n' 2>/dev/null | listed
} | awk -F '\t' -v limit=$((size_mib << 20)) '
  # Names that differ only in case in one folder cannot both be extracted: keep the first.
  function clash(path,   n, parts, i, prefix, key) {
    n = split(path, parts, "/")
    prefix = ""
    for (i = 2; i <= n; ++i) {
      prefix = prefix "/" parts[i]
      key = tolower(prefix)
      if ((key in spelled) && spelled[key] != prefix) return 1
    }
    return 0
  }
  seen[$2]++ || clash($2) { next }
  {
    prefix = ""
    n = split($2, parts, "/")
    for (i = 2; i <= n; ++i) { prefix = prefix "/" parts[i]; spelled[tolower(prefix)] = prefix }
    total += $1; if (total > limit) exit; print $2
  }' >"$work/list" || true
tar -cf - --no-recursion -T "$work/list" 2>/dev/null | tar -xf - -C "$src"
files=$(find "$src" -type f | wc -l)
data=$(du -sb --apparent-size "$src" | cut -f1)

iso=$work/disc.iso
xorriso -as mkisofs -quiet -J -R -joliet-long -o "$iso" "$src" 2>/dev/null
image=$(stat -c %s "$iso")
kvo=$work/disc.kvo
xzf=$work/disc.iso.xz
kvo2=$work/disc-lzma2.kvo
"$korvo" pack "$iso" -o "$kvo" >/dev/null
"$korvo" pack "$iso" -o "$kvo2" --method lzma2 >/dev/null
xz -6 -T0 --block-size=4MiB -k -c "$iso" >"$xzf"
# The same tree as a UDF disc (genisoimage writes Joliet and UDF; korvo takes UDF as the main
# tree) and as a Joliet disc from the same tool, both packed with the defaults.
udf_kvo=$work/udf.kvo
joliet_kvo=$work/joliet.kvo
genisoimage -quiet -J -R -joliet-long -udf -o "$work/udf.iso" "$src" 2>/dev/null
genisoimage -quiet -J -R -joliet-long -o "$work/joliet.iso" "$src" 2>/dev/null
"$korvo" pack "$work/udf.iso" -o "$udf_kvo" >/dev/null
"$korvo" pack "$work/joliet.iso" -o "$joliet_kvo" >/dev/null
rm -f "$work/udf.iso" "$work/joliet.iso"
# A self-extractor of the same tree: makeself's archive of the tree, xz -6 on all cores.
selfx=$work/tree.run
makeself --quiet --xz --complevel 6 --threads 0 --nox11 "$src" "$selfx" "korvo bench" true >/dev/null 2>&1

# `korvo extract --threads N` where the tool has it.
threads_opt=0
extract_help=$("$korvo" extract --help 2>&1 || true)
case $extract_help in *--threads*) threads_opt=1 ;; esac

model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "machine: $(uname -m), ${model:-unknown CPU}, $(nproc) threads, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tools:   $(xz --version | head -1), $(7zz i 2>/dev/null | sed -n 's/^7-Zip[^0-9]*\([0-9.]*\).*/7-Zip \1/p' | head -1), $(xorriso -version 2>/dev/null | head -1 | cut -d' ' -f1-2)"
echo "tree:    $files files, $data bytes (${sources[*]})"
echo "image:   $image bytes; korvo pack $(stat -c %s "$kvo") bytes; --method lzma2 $(stat -c %s "$kvo2") bytes; xz $(stat -c %s "$xzf") bytes; makeself --xz $(stat -c %s "$selfx") bytes"
echo "runs:    $runs of each, alternating; medians"
echo

# ---- Timing ------------------------------------------------------------------------------------

out=$work/out
# Runs one command with an empty output folder; appends "seconds kib" to the file $1.
run_once() {
  local log=$1
  shift
  rm -rf "$out"
  mkdir -p "$out"
  sync
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/err" || {
    echo "compare: failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  }
  end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", b - a}') $(tail -1 "$work/rss")" >>"$log"
}
median() { cut -d' ' -f1 "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak() { cut -d' ' -f2 "$1" | sort -g | tail -1; }

# Korvo's command as "label|command..." and the references the same way, run alternately.
# Prints one line per command and the ratio of each reference's time to korvo's.
declare -A results
compare() {
  local name=$1
  shift
  if [ -n "${ROWS:-}" ] && ! [[ $name =~ $ROWS ]]; then return; fi
  local -a labels=() cmds=()
  while [ $# -gt 0 ]; do
    labels+=("$1")
    cmds+=("$2")
    shift 2
  done
  local i r
  for i in "${!cmds[@]}"; do : >"$work/log$i"; done
  for ((r = 0; r < runs; ++r)); do
    for i in "${!cmds[@]}"; do
      # shellcheck disable=SC2086
      eval "run_once \"$work/log$i\" ${cmds[$i]}"
    done
  done
  echo "$name"
  local t0
  t0=$(median "$work/log0")
  for i in "${!cmds[@]}"; do
    local t m
    t=$(median "$work/log$i")
    m=$(peak "$work/log$i")
    results["$name/$i"]=$t
    if [ "$i" -eq 0 ]; then
      awk -v l="${labels[$i]}" -v t="$t" -v s="$image" -v m="$m" \
        'BEGIN{printf "  %-40s %7.2f s %8.1f MB/s %7.0f MiB\n", l, t, s / t / 1e6, m / 1024}'
    else
      awk -v l="${labels[$i]}" -v t="$t" -v s="$image" -v m="$m" -v k="$t0" \
        'BEGIN{printf "  %-40s %7.2f s %8.1f MB/s %7.0f MiB   korvo at %.2f x\n", l, t, s / t / 1e6, m / 1024, t / k}'
    fi
  done
  echo
}

# Every row, on the cores that $pin leaves (none: all of them), each named "$pass: ...".
rows() {
compare "$pass: Packing (MB/s of image)" \
  "korvo pack" "$pin \"$korvo\" pack \"$iso\" -o \"$out/p.kvo\"" \
  "xz -6 -T0 --block-size=4MiB" "$pin sh -c 'xz -6 -T0 --block-size=4MiB -c \"$iso\" >\"$out/p.xz\"'"

# A folder packed straight (mastered as the writer reads it) against mastering an image first.
folder_cmds=(
  "korvo pack DIR" "$pin \"$korvo\" pack \"$src\" -o \"$out/f.kvo\""
  "xorriso -as mkisofs && korvo pack" "$pin sh -c 'xorriso -as mkisofs -quiet -J -R -joliet-long -o \"$out/d.iso\" \"$src\" 2>/dev/null && \"$korvo\" pack \"$out/d.iso\" -o \"$out/p.kvo\"'"
)
if command -v makeself >/dev/null; then
  folder_cmds+=("makeself --xz" "$pin makeself --xz --quiet --nox11 \"$src\" \"$out/m.run\" tree true")
fi
compare "$pass: Packing the folder (MB/s of image)" "${folder_cmds[@]}"

compare "$pass: Extracting the container" \
  "korvo extract" "$pin \"$korvo\" extract \"$kvo\" -o \"$out/x\"" \
  "xz -d -T0 (to the ISO)" "$pin sh -c 'xz -d -T0 -c \"$xzf\" >\"$out/disc.iso\"'" \
  ${BASELINE:+"baseline korvo extract" "$pin \"$BASELINE\" extract \"$kvo\" -o \"$out/x\""}

if [ $threads_opt -eq 1 ]; then
  one="$pass: Extracting the container (one thread)"
  compare "$pass: Extracting the container (one thread)" \
    "korvo extract --threads 1" "$pin \"$korvo\" extract --threads 1 \"$kvo\" -o \"$out/x\"" \
    "xz -d -T1 (to the ISO)" "$pin sh -c 'xz -d -T1 -c \"$xzf\" >\"$out/disc.iso\"'" \
    ${BASELINE:+"baseline korvo extract --threads 1" "$pin \"$BASELINE\" extract --threads 1 \"$kvo\" -o \"$out/x\""}
else
  one="$pass: Extracting the container (one thread: korvo extract has no --threads)"
  compare "$pass: Extracting the container (one thread: korvo extract has no --threads)" \
    "korvo extract" "$pin \"$korvo\" extract \"$kvo\" -o \"$out/x\"" \
    "xz -d -T1 (to the ISO)" "$pin sh -c 'xz -d -T1 -c \"$xzf\" >\"$out/disc.iso\"'"
fi

compare "$pass: Extracting the plain ISO" \
  "korvo extract" "$pin \"$korvo\" extract \"$iso\" -o \"$out/x\"" \
  "cp -r of the tree" "$pin cp -r \"$src\" \"$out/x\"" \
  "7zz x" "$pin 7zz x -y -bd \"-o$out/x\" \"$iso\""

compare "$pass: Verifying the container (MB/s of image)" \
  "korvo verify" "$pin \"$korvo\" verify \"$kvo\"" \
  "sha256sum of the container" "$pin sha256sum \"$kvo\""


compare "$pass: Extracting the container, --method lzma2" \
  "korvo extract (lzma2 pack)" "$pin \"$korvo\" extract \"$kvo2\" -o \"$out/x\"" \
  "xz -d -T0 (to the ISO)" "$pin sh -c 'xz -d -T0 -c \"$xzf\" >\"$out/disc.iso\"'"

compare "$pass: Extracting the container, --method lzma2 (one thread)" \
  "korvo extract --threads 1 (lzma2)" "$pin \"$korvo\" extract --threads 1 \"$kvo2\" -o \"$out/x\"" \
  "xz -d -T1 (to the ISO)" "$pin sh -c 'xz -d -T1 -c \"$xzf\" >\"$out/disc.iso\"'"

compare "$pass: Reading the container to nowhere" \
  "korvo cat > /dev/null" "$pin sh -c '\"$korvo\" cat \"$kvo\" .\\\$media/image.iso >/dev/null'" \
  "xz -d -T0 > /dev/null" "$pin sh -c 'xz -d -T0 -c \"$xzf\" >/dev/null'" \
  ${BASELINE:+"baseline korvo cat > /dev/null" "$pin sh -c '\"$BASELINE\" cat \"$kvo\" .\\\$media/image.iso >/dev/null'"}

compare "$pass: UDF disc against the Joliet disc of the same tree" \
  "korvo extract (UDF pack)" "$pin \"$korvo\" extract \"$udf_kvo\" -o \"$out/x\"" \
  "korvo extract (Joliet pack)" "$pin \"$korvo\" extract \"$joliet_kvo\" -o \"$out/x\""

compare "$pass: Extracting against a makeself --xz self-extractor of the same tree" \
  "korvo extract" "$pin \"$korvo\" extract \"$kvo\" -o \"$out/x\"" \
  "makeself --xz extraction" "$pin sh \"$selfx\" --noexec --nox11 --quiet --target \"$out/x\""
}

pass="all cores"
pin=""
rows
if [ "${TWO_CORES:-1}" != 0 ]; then
  first=$(taskset -pc $$ | sed 's/.*: //' | cut -d, -f1 | cut -d- -f1)
  pass="2 cores"
  pin="taskset -c $first,$((first + 1))"
  echo "== pinned to cores $first,$((first + 1))"
  echo
  rows
  pass="all cores"
fi

kvo_size=$(stat -c %s "$kvo")
xz_size=$(stat -c %s "$xzf")
echo "Sizes"
kvo2_size=$(stat -c %s "$kvo2")
awk -v k="$kvo_size" -v k2="$kvo2_size" -v x="$xz_size" -v i="$image" 'BEGIN{
  printf "  %-40s %12d bytes  %5.1f %% of the image\n", "korvo pack", k, 100 * k / i;
  printf "  %-40s %12d bytes  %5.1f %% of the image\n", "korvo pack --method lzma2", k2, 100 * k2 / i;
  printf "  %-40s %12d bytes  %5.1f %% of the image\n", "xz -6 --block-size=4MiB", x, 100 * x / i;
  printf "  korvo / xz: %.3f, lzma2 / xz: %.3f\n", k / x, k2 / x }'
folder_kvo=$work/folder.kvo
"$korvo" pack "$src" -o "$folder_kvo" >/dev/null
folder_size=$(stat -c %s "$folder_kvo")
makeself_size=""
if command -v makeself >/dev/null; then
  makeself --xz --quiet --nox11 "$src" "$work/m.run" tree true >/dev/null 2>&1
  makeself_size=$(stat -c %s "$work/m.run")
  rm -f "$work/m.run"
fi
awk -v f="$folder_size" -v k="$kvo_size" -v m="$makeself_size" -v i="$image" 'BEGIN{
  printf "  %-40s %12d bytes  %5.1f %% of the xorriso image\n", "korvo pack DIR", f, 100 * f / i;
  printf "  %-40s %12d bytes\n", "xorriso && korvo pack IMAGE", k;
  if (m != "") printf "  %-40s %12d bytes\n", "makeself --xz", m }'
echo
echo "Targets (ratio = reference time / korvo time, size = korvo / xz)"
target() {
  if [ "$2" = "-" ]; then printf '  %-52s not measured\n' "$1"; return; fi
  awk -v l="$1" -v r="$2" -v g="$3" 'BEGIN{printf "  %-52s %.2f  (target >= %.2f) %s\n", l, r, g, (r >= g) ? "met" : "NOT met"}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.4f", a / b}'; }
# r NAME: the reference's time over korvo's in row NAME of pass $p.
r() {
  if [ -z "${results["$p: $1/0"]:-}" ]; then echo -; return; fi
  ratio "${results["$p: $1/1"]}" "${results["$p: $1/0"]}"
}
size() { awk -v k="$1" -v x="$xz_size" -v l="$2" -v g="$3" 'BEGIN{printf "  %-52s %.3f (target <= %.2f) %s\n", l, k / x, g, (k / x <= g) ? "met" : "NOT met"}'; }
size "$kvo_size" "pack size vs xz" 1.02
size "$kvo2_size" "pack size, --method lzma2, vs xz" 1.00
passes=("all cores")
[ "${TWO_CORES:-1}" != 0 ] && passes+=("2 cores")
for p in "${passes[@]}"; do
  echo " $p"
  one_row="Extracting the container (one thread)"
  [ $threads_opt -eq 1 ] || one_row="Extracting the container (one thread: korvo extract has no --threads)"
  target "pack vs xz -6 -T0" "$(r "Packing (MB/s of image)")" 1.0
  target "cat > /dev/null vs xz -d -T0 > /dev/null" "$(r "Reading the container to nowhere")" 0.9
  target "extract vs xz -d -T0 > file" "$(r "Extracting the container")" 0.85
  target "extract (one thread) vs xz -d -T1" "$(r "$one_row")" 0.9
  target "lzma2 extract vs xz -d -T0 > file" "$(r "Extracting the container, --method lzma2")" 1.0
  target "lzma2 extract (one thread) vs xz -d -T1" "$(r "Extracting the container, --method lzma2 (one thread)")" 1.0
  target "UDF pack extract vs Joliet pack (within 1.1)" "$(r "UDF disc against the Joliet disc of the same tree")" 0.91
  target "plain ISO extract vs cp -r" "$(r "Extracting the plain ISO")" 0.95
  target "verify vs sha256sum" "$(r "Verifying the container (MB/s of image)")" 3.5
  x=$(r "Extracting against a makeself --xz self-extractor of the same tree")
  [ "$x" = - ] || awk -v x="$x" \
    'BEGIN{printf "  %-52s %.2f  (no target)\n", "extract vs makeself --xz extraction", x}'
done
