#!/usr/bin/env bash
# Rock Ridge images made here, at test time, by the mastering tools the machine has, read by
# `korvo` and by the extractors a user would use instead (bsdtar, 7zz): korvo's `ls -R --json`
# must describe what korvo extracts, and korvo's extracted tree must be bsdtar's (types, paths,
# sizes, bytes, file times, link targets) and 7zz's, apart from the differences named below with
# their reasons. Nothing is kept: the tree, the images and the extractions live in one temporary
# folder that is removed on exit.
#
#   rock_ridge.sh KORVO        exit 0 when all agree, 1 on a difference, 77 when a tool is missing
set -uo pipefail
korvo=${1:?usage: rock_ridge.sh KORVO}
export LC_ALL=C.UTF-8 TZ=UTC
have() { command -v "$1" >/dev/null 2>&1; }
if ! have bsdtar && ! have 7zz; then
  echo "SKIP: neither bsdtar nor 7zz is installed"
  exit 77
fi
if ! have xorriso && ! have genisoimage; then
  echo "SKIP: neither xorriso nor genisoimage is installed"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvo-rock-ridge.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
failed=0

# The source tree: Unicode names, a compressible file, an empty folder, a tree deeper than the 8
# levels ISO 9660 allows (so that genisoimage relocates it), links inside the tree (to a file, to a
# folder, with ".."), whole-second times.
make_tree() {
  local src=$1
  mkdir -p "$src/docs/inner" "$src/ünïcödé dir" "$src/empty"
  printf 'hello\n' >"$src/readme.txt"
  head -c 200000 /dev/zero | tr '\0' 'a' >"$src/docs/big.txt"
  head -c 4097 /dev/urandom >"$src/docs/inner/random.bin"
  printf 'unicode\n' >"$src/ünïcödé dir/日本語ファイル.txt"
  local d=$src/deep
  for i in 1 2 3 4 5 6 7 8 9 10; do d=$d/d$i; done
  mkdir -p "$d"
  printf 'deep\n' >"$d/leaf.txt"
  ln -s readme.txt "$src/rel"
  ln -s docs "$src/dirlink"
  ln -s ../readme.txt "$src/docs/up"
  find "$src" -exec touch -h -d '2021-03-04 05:06:07' {} +
}

# One line per entry below DIR, sorted: type (f, d, l), path, and for files size, whole-second
# modification time and an MD5 of the bytes; for links the target.
describe() {
  (cd "$1" && find . -mindepth 1 -printf '%y\t%P\t%s\t%T@\t%l\n') |
    while IFS=$'\t' read -r type path size time target; do
      case $type in
        f) printf 'f\t%s\t%s\t%s\t%s\n' "$path" "$size" "${time%.*}" \
             "$(md5sum <"$1/$path" | cut -c1-32)" ;;
        l) printf 'l\t%s\t\t\t%s\n' "$path" "$target" ;;
        *) printf '%s\t%s\t\t\t\n' "$type" "$path" ;;
      esac
    done | LC_ALL=C sort
}

# The same without times and bytes: what a listing can tell (type, path, size, link target).
shape() { awk -F'\t' 'BEGIN { OFS = "\t" } { print $1, $2, $3, ($1 == "l" ? $5 : "") }'; }

# korvo's `ls -R --json` of IMAGE (below PATH when given) in describe's form without times and
# bytes: type, path, size (files), target (links).
listing() {
  "$korvo" ls -R --json "$1" ${2:+"$2"} |
    sed -n 's/^  {"path": "\(.*\)", "name": ".*", "type": "\([a-z]*\)"\(, "target": "\(.*\)"\)\{0,1\}, "attributes": [0-9]*, "size": \([0-9]*\), .*/\2\t\1\t\5\t\4/p' |
    awk -F'\t' -v prefix="${2:+$2/}" 'BEGIN { OFS = "\t" }
      { path = substr($2, length(prefix) + 1) }
      $1 == "file" { print "f", path, $3, "" }
      $1 == "directory" { print "d", path, "", "" }
      $1 == "link" { print "l", path, "", $4 }' | LC_ALL=C sort
}

# expect_same WHAT A B: the two descriptions agree, or the difference is shown and the run fails.
expect_same() {
  if ! diff -u "$2" "$3" >"$tmp/diff"; then
    echo "FAIL: $1"
    cat "$tmp/diff"
    failed=1
  else
    echo "ok: $1"
  fi
}

make_tree "$tmp/src"

# name, tool, command (SRC and OUT filled in), and what the image has: "joliet" (a Joliet tree,
# which is korvo's main tree), "zisofs" (compressed files), "relocated" (rr_moved).
kinds=(
  "xorriso-R|xorriso|xorriso -as mkisofs -quiet -R -o OUT SRC|"
  "xorriso-R-J|xorriso|xorriso -as mkisofs -quiet -R -J -o OUT SRC|joliet"
  "xorriso-zisofs|xorriso|xorriso -abort_on FAILURE -outdev stdio:OUT -map SRC / -set_filter_r --zisofs / -- -rockridge on -commit|zisofs"
  "xorriso-zisofs-J|xorriso|xorriso -abort_on FAILURE -outdev stdio:OUT -map SRC / -set_filter_r --zisofs / -- -rockridge on -joliet on -commit|joliet zisofs"
  "genisoimage-R|genisoimage|genisoimage -quiet -R -o OUT SRC|relocated"
  "genisoimage-r|genisoimage|genisoimage -quiet -r -o OUT SRC|relocated"
  "genisoimage-R-J|genisoimage|genisoimage -quiet -R -J -joliet-long -o OUT SRC|joliet relocated"
)
ran=0
for kind in "${kinds[@]}"; do
  IFS='|' read -r name tool command traits <<<"$kind"
  if ! have "$tool"; then
    echo "skip: $name ($tool is not installed)"
    continue
  fi
  dir=$tmp/$name
  mkdir -p "$dir"
  image=$dir/disc.iso
  command=${command//SRC/"$tmp/src"}
  command=${command//OUT/"$image"}
  if ! eval "$command" >"$dir/make.log" 2>&1; then
    echo "FAIL: $name: the image could not be made"
    cat "$dir/make.log"
    failed=1
    continue
  fi
  ran=$((ran + 1))
  if ! "$korvo" extract "$image" -o "$dir/korvo" >"$dir/extract.log" 2>&1; then
    echo "FAIL: $name: korvo extract"
    cat "$dir/extract.log"
    failed=1
    continue
  fi
  describe "$dir/korvo" >"$dir/korvo.txt"
  shape <"$dir/korvo.txt" >"$dir/korvo.shape"
  listing "$image" >"$dir/listing.txt"
  expect_same "$name: korvo ls -R --json describes what korvo extracts" "$dir/korvo.shape" \
    "$dir/listing.txt"
  if [[ $traits == *joliet* ]]; then
    # The Joliet tree is the main one (as Windows reads such a disc) and it has no links: a link
    # there is an empty file. Nor has it zisofs entries: a compressed file there is its stored,
    # compressed bytes, as 7zz extracts it. The Rock Ridge tree is .$media/volume01, which bsdtar
    # reads (and korvo decompresses there).
    listing "$image" '.$media/volume01' >"$dir/rock-ridge.txt"
    rock=$dir/rock-ridge.txt
  else
    rock=$dir/listing.txt
  fi
  if have bsdtar; then
    mkdir -p "$dir/bsdtar"
    if bsdtar -xf "$image" -C "$dir/bsdtar" 2>"$dir/bsdtar.log"; then
      describe "$dir/bsdtar" >"$dir/bsdtar.txt"
      shape <"$dir/bsdtar.txt" >"$dir/bsdtar.shape"
      expect_same "$name: the Rock Ridge tree as bsdtar extracts it" "$dir/bsdtar.shape" "$rock"
      if [[ $traits != *joliet* ]]; then
        expect_same "$name: korvo and bsdtar extract the same bytes and times" "$dir/bsdtar.txt" \
          "$dir/korvo.txt"
      fi
    else
      echo "FAIL: $name: bsdtar could not extract it"
      cat "$dir/bsdtar.log"
      failed=1
    fi
  fi
  if have 7zz; then
    # 7zz exits 2 where it writes a link with ".." as an empty file: that is no failure here.
    7zz x -y "-o$dir/7zz" "$image" >"$dir/7zz.log" 2>&1
    describe "$dir/7zz" >"$dir/7zz.txt"
    ours=$dir/korvo.txt
    theirs=$dir/7zz.txt
    # 7zz refuses links whose target has ".." and writes an empty file in their place.
    # Compared: type, path, size and bytes of files, link targets.
    awk -F'\t' -v empty="$(md5sum </dev/null | cut -c1-32)" 'BEGIN { OFS = "\t" }
      $1 == "l" && $5 ~ /(^|\/)\.\.(\/|$)/ { print "f", $2, 0, empty; next }
      { print $1, $2, $3, $5 }' "$ours" | LC_ALL=C sort >"$dir/korvo.7zz"
    awk -F'\t' 'BEGIN { OFS = "\t" } { print $1, $2, $3, $5 }' "$theirs" |
      LC_ALL=C sort >"$dir/7zz.7zz"
    if [[ $traits == *zisofs* ]]; then
      # 7zz extracts a zisofs file's stored, compressed bytes; korvo decompresses it, as bsdtar
      # does: only types and paths agree.
      cut -f1,2 "$dir/korvo.7zz" >"$dir/korvo.cut" && mv "$dir/korvo.cut" "$dir/korvo.7zz"
      cut -f1,2 "$dir/7zz.7zz" >"$dir/7zz.cut" && mv "$dir/7zz.cut" "$dir/7zz.7zz"
    fi
    if [[ $traits == *relocated* && $traits != *joliet* ]]; then
      # 7zz shows the relocation folder as it is recorded (rr_moved/d7/..., and an empty file
      # deep/.../d6/d7 where the folder was); korvo puts the folder back, as bsdtar does.
      grep -v -e $'\tdeep/d1/d2/d3/d4/d5/d6/d7' -e $'\trr_moved' "$dir/korvo.7zz" >"$dir/k" || true
      grep -v -e $'\tdeep/d1/d2/d3/d4/d5/d6/d7' -e $'\trr_moved' "$dir/7zz.7zz" >"$dir/s" || true
      mv "$dir/k" "$dir/korvo.7zz"
      mv "$dir/s" "$dir/7zz.7zz"
    fi
    expect_same "$name: korvo and 7zz extract the same tree" "$dir/7zz.7zz" "$dir/korvo.7zz"
  fi
done

# A link whose target lies outside the tree is refused by the plan, with its path, and nothing is
# written.
if have xorriso; then
  mkdir -p "$tmp/outside/src"
  printf 'x\n' >"$tmp/outside/src/file.txt"
  ln -s /etc/passwd "$tmp/outside/src/escape"
  xorriso -as mkisofs -quiet -R -o "$tmp/outside/disc.iso" "$tmp/outside/src" >/dev/null 2>&1
  if "$korvo" extract "$tmp/outside/disc.iso" -o "$tmp/outside/out" 2>"$tmp/outside/err" >/dev/null ||
    ! grep -q "'escape': it is a symbolic link whose target is not inside the tree" "$tmp/outside/err" ||
    [ -e "$tmp/outside/out" ]; then
    echo "FAIL: a link to /etc/passwd was not refused before writing"
    cat "$tmp/outside/err"
    failed=1
  else
    echo "ok: a link out of the tree is refused before writing"
  fi
fi

if [ "$ran" -eq 0 ]; then
  echo "SKIP: no image could be made"
  exit 77
fi
exit "$failed"
