#!/usr/bin/env bash
# Korvo next to the tools a user would otherwise pick, on one disc of real files, in one run.
#
#   bench/compare.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
#
# BUILD_DIR defaults to build/release (configured with the release preset when missing), RUNS to
# 5, SIZE_MIB to 400. The disc is mastered with xorriso from SIZE_MIB MiB of whole files: the
# documentation under /usr/share/doc (many small texts) and the PE DLLs of wine (machine code),
# or, where wine is missing, files from /usr/lib and /usr/bin. It is packed with `korvo pack`
# (the defaults: LZMA, 4 MiB blocks, SHA-256) and with `xz -6 -T0 --block-size=4MiB`; the tree itself
# is packed with `korvo pack DIR` against xorriso then `korvo pack IMAGE` (and `makeself --xz` where
# it is installed). Then each
# pair below runs RUNS times, alternating, with warm caches, every output into a fresh folder on
# the same file system, `sync` between runs (not timed). Printed: the median wall-clock seconds,
# megabytes (10^6 bytes) of image per second, the peak resident memory of any run
# (/usr/bin/time -f %M), and the speed ratio (reference time / korvo time: above 1 korvo is
# faster).
#
# Everything lives in one temporary folder (under $TMPDIR) that is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
size_mib=${3:-400}

for tool in xorriso xz 7zz sha256sum /usr/bin/time; do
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
"$korvo" pack "$iso" -o "$kvo" >/dev/null
xz -6 -T0 --block-size=4MiB -k -c "$iso" >"$xzf"

# `korvo extract --threads N` where the tool has it.
threads_opt=0
extract_help=$("$korvo" extract --help 2>&1 || true)
case $extract_help in *--threads*) threads_opt=1 ;; esac

model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "machine: $(uname -m), ${model:-unknown CPU}, $(nproc) threads, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tools:   $(xz --version | head -1), $(7zz i 2>/dev/null | sed -n 's/^7-Zip[^0-9]*\([0-9.]*\).*/7-Zip \1/p' | head -1), $(xorriso -version 2>/dev/null | head -1 | cut -d' ' -f1-2)"
echo "tree:    $files files, $data bytes (${sources[*]})"
echo "image:   $image bytes; korvo pack $(stat -c %s "$kvo") bytes; xz $(stat -c %s "$xzf") bytes"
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

compare "Packing (MB/s of image)" \
  "korvo pack" "\"$korvo\" pack \"$iso\" -o \"$out/p.kvo\"" \
  "xz -6 -T0 --block-size=4MiB" "sh -c 'xz -6 -T0 --block-size=4MiB -c \"$iso\" >\"$out/p.xz\"'"

# A folder packed straight (mastered as the writer reads it) against mastering an image first.
folder_cmds=(
  "korvo pack DIR" "\"$korvo\" pack \"$src\" -o \"$out/f.kvo\""
  "xorriso -as mkisofs && korvo pack" "sh -c 'xorriso -as mkisofs -quiet -J -R -joliet-long -o \"$out/d.iso\" \"$src\" 2>/dev/null && \"$korvo\" pack \"$out/d.iso\" -o \"$out/p.kvo\"'"
)
if command -v makeself >/dev/null; then
  folder_cmds+=("makeself --xz" "makeself --xz --quiet --nox11 \"$src\" \"$out/m.run\" tree true")
fi
compare "Packing the folder (MB/s of image)" "${folder_cmds[@]}"
folder_kvo=$work/folder.kvo
"$korvo" pack "$src" -o "$folder_kvo" >/dev/null
folder_size=$(stat -c %s "$folder_kvo")
makeself_size=""
if command -v makeself >/dev/null; then
  makeself --xz --quiet --nox11 "$src" "$work/m.run" tree true >/dev/null 2>&1
  makeself_size=$(stat -c %s "$work/m.run")
  rm -f "$work/m.run"
fi

compare "Extracting the container (all cores)" \
  "korvo extract" "\"$korvo\" extract \"$kvo\" -o \"$out/x\"" \
  "xz -d -T0 (to the ISO)" "sh -c 'xz -d -T0 -c \"$xzf\" >\"$out/disc.iso\"'"

if [ $threads_opt -eq 1 ]; then
  one="Extracting the container (one thread)"
  compare "Extracting the container (one thread)" \
    "korvo extract --threads 1" "\"$korvo\" extract --threads 1 \"$kvo\" -o \"$out/x\"" \
    "xz -d -T1 (to the ISO)" "sh -c 'xz -d -T1 -c \"$xzf\" >\"$out/disc.iso\"'"
else
  one="Extracting the container (one thread: korvo extract has no --threads)"
  compare "Extracting the container (one thread: korvo extract has no --threads)" \
    "korvo extract" "\"$korvo\" extract \"$kvo\" -o \"$out/x\"" \
    "xz -d -T1 (to the ISO)" "sh -c 'xz -d -T1 -c \"$xzf\" >\"$out/disc.iso\"'"
fi

compare "Extracting the plain ISO" \
  "korvo extract" "\"$korvo\" extract \"$iso\" -o \"$out/x\"" \
  "cp -r of the tree" "cp -r \"$src\" \"$out/x\"" \
  "7zz x" "7zz x -y -bd \"-o$out/x\" \"$iso\""

compare "Verifying the container (MB/s of image)" \
  "korvo verify" "\"$korvo\" verify \"$kvo\"" \
  "sha256sum of the container" "sha256sum \"$kvo\""

kvo_size=$(stat -c %s "$kvo")
xz_size=$(stat -c %s "$xzf")
echo "Sizes"
awk -v k="$kvo_size" -v x="$xz_size" -v i="$image" 'BEGIN{
  printf "  %-40s %12d bytes  %5.1f %% of the image\n", "korvo pack", k, 100 * k / i;
  printf "  %-40s %12d bytes  %5.1f %% of the image\n", "xz -6 --block-size=4MiB", x, 100 * x / i;
  printf "  korvo / xz: %.3f\n", k / x }'
awk -v f="$folder_size" -v k="$kvo_size" -v m="$makeself_size" -v i="$image" 'BEGIN{
  printf "  %-40s %12d bytes  %5.1f %% of the xorriso image\n", "korvo pack DIR", f, 100 * f / i;
  printf "  %-40s %12d bytes\n", "xorriso && korvo pack IMAGE", k;
  if (m != "") printf "  %-40s %12d bytes\n", "makeself --xz", m }'
echo
echo "Targets (ratio = reference time / korvo time, size = korvo / xz)"
target() { awk -v l="$1" -v r="$2" -v g="$3" 'BEGIN{printf "  %-44s %.2f  (target >= %.2f) %s\n", l, r, g, (r >= g) ? "met" : "NOT met"}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.4f", a / b}'; }
target "pack vs xz -T0" "$(ratio "${results["Packing (MB/s of image)/1"]}" "${results["Packing (MB/s of image)/0"]}")" 1.0
awk -v k="$kvo_size" -v x="$xz_size" 'BEGIN{printf "  %-44s %.3f (target <= 1.02) %s\n", "pack size vs xz", k / x, (k / x <= 1.02) ? "met" : "NOT met"}'
target "extract (all cores) vs xz -d -T0" "$(ratio "${results["Extracting the container (all cores)/1"]}" "${results["Extracting the container (all cores)/0"]}")" 1.0
target "extract (one thread) vs xz -d -T1" "$(ratio "${results["$one/1"]}" "${results["$one/0"]}")" 0.95
target "plain ISO extract vs cp -r" "$(ratio "${results["Extracting the plain ISO/1"]}" "${results["Extracting the plain ISO/0"]}")" 0.95
awk -v r="$(ratio "${results["Verifying the container (MB/s of image)/1"]}" "${results["Verifying the container (MB/s of image)/0"]}")" \
  'BEGIN{printf "  %-44s %.2f  (no target)\n", "verify vs sha256sum", r}'
