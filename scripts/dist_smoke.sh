#!/usr/bin/env bash
# Smoke test of the release archives that scripts/dist.sh makes: each is unpacked into a fresh
# folder, and the korvo it holds (natively, or under wine for both Windows builds) tells its
# version, packs the sample disc into a container and into a launcher (from the launcher program
# it carries), verifies the container and extracts it again, and the tree that comes out is the
# sample tree. The Linux korvo is statically linked (`file` says so) and runs in a root that holds
# nothing but itself; the Debian package installs into a fresh root (dpkg -i --root, or dpkg -x
# when that cannot be done) with its manual and completions, and its korvo runs there. Everything
# is made under build/ and removed afterwards.
#   scripts/dist_smoke.sh LINUX_TAR_GZ WINDOWS_ZIP [DEB [WINEPREFIX]]
#   WINEPREFIX defaults to build/mingw64/wineprefix (created when missing)
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
tarball=$(realpath "$1") zipfile=$(realpath "$2")
debfile=${3:+$(realpath "$3")}
prefix=$(realpath -m "${4:-build/mingw64/wineprefix}")
version=$(sed -n 's/^project(korvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

mkdir -p build
work=$(mktemp -d "$repo/build/dist-smoke.XXXXXX")
wine_started=0
cleanup() {
  rm -rf "$work"
  if [ $wine_started -eq 1 ]; then
    bash "$repo/scripts/wine-server.sh" release "$prefix"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
check() {
  local what=$1
  shift
  if "$@" >"$work/step.log" 2>&1; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    sed 's/^/     /' "$work/step.log" | head -20
    failures=$((failures + 1))
  fi
}

# The sample disc, as the demo makes it.
xorriso -as mkisofs -quiet -J -R -V SAMPLE_DISC -o "$work/sample.iso" examples/sample-disc \
  >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }

# smoke NAME TOOL...: the steps with the korvo that `TOOL... ARGS` runs, in $work/NAME.
smoke() {
  local name=$1
  shift
  local run=("$@")
  mkdir -p "$work/$name"
  cp "$work/sample.iso" "$work/$name/sample.iso"
  pushd "$work/$name" >/dev/null || return
  says_version() { [ "$("${run[@]}" --version | tr -d '\r')" = "korvo $version" ]; }
  check "$name: korvo --version is $version" says_version
  check "$name: pack into a container" "${run[@]}" pack sample.iso -o sample.kvo
  check "$name: verify the container" "${run[@]}" verify sample.kvo
  check "$name: pack into an x64 launcher" \
    "${run[@]}" pack sample.iso -o setup64.exe --launcher x64 --run-exe README.txt
  check "$name: pack into an x86 launcher" \
    "${run[@]}" pack sample.iso -o setup32.exe --launcher x86 --run-exe README.txt
  check "$name: extract the container" "${run[@]}" extract sample.kvo -o tree
  check "$name: the tree is the sample disc" diff -r "$repo/examples/sample-disc" tree
  popd >/dev/null || return
}

echo "=== dist smoke: $(basename "$tarball")"
mkdir -p "$work/linux"
tar -C "$work/linux" -xzf "$tarball"
linux=$work/linux/korvo-$version-linux-x86_64
for f in korvo korvo.1 README.md; do
  check "linux: the archive holds $f" test -f "$linux/$f"
done
check "linux: the man page is korvo(1) $version" grep -q "^\.TH KORVO 1 \"[0-9-]*\" \"korvo $version\"" "$linux/korvo.1"
smoke linux-run "$linux/korvo"
check "linux: korvo is statically linked" bash -c "file -b '$linux/korvo' | grep -q 'statically linked'"
check "linux: korvo needs no shared library" bash -c "! readelf -d '$linux/korvo' | grep -q NEEDED"

# Runs COMMAND... with ROOT as the root folder: as root with chroot, else in a user namespace
# that maps us to root (unshare -r); 77 when neither can be had.
in_root() {
  local root=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    chroot "$root" "$@"
  elif unshare -r true 2>/dev/null; then
    unshare -r chroot "$root" "$@"
  else
    return 77
  fi
}
# A root with nothing but korvo and the sample disc: no loader, no libc, no /proc.
empty=$work/empty-root
mkdir -p "$empty"
cp "$linux/korvo" "$empty/korvo"
cp "$work/sample.iso" "$empty/sample.iso"
in_root "$empty" /korvo --version >/dev/null 2>&1
case $? in
  77) echo "skip linux: no chroot here (not root, and no user namespaces)" ;;
  *)
    check "linux: korvo --version runs in an empty root" in_root "$empty" /korvo --version
    check "linux: korvo packs, verifies and extracts in an empty root" \
      in_root "$empty" /korvo pack -q /sample.iso -o /sample.kvo
    check "linux: korvo verifies in an empty root" in_root "$empty" /korvo verify -q /sample.kvo
    check "linux: korvo extracts in an empty root" in_root "$empty" /korvo extract -q /sample.kvo -o /tree
    check "linux: the tree from the empty root is the sample disc" \
      diff -r "$repo/examples/sample-disc" "$empty/tree"
    ;;
esac

if [ -n "$debfile" ]; then
  echo "=== dist smoke: $(basename "$debfile")"
  debroot=$work/deb-root
  mkdir -p "$debroot/var/lib/dpkg/info" "$debroot/var/lib/dpkg/updates"
  : >"$debroot/var/lib/dpkg/status"
  if [ "$(id -u)" -eq 0 ]; then
    check "deb: dpkg -i installs it into a fresh root" \
      dpkg --root="$debroot" --force-script-chrootless -i "$debfile"
    check "deb: dpkg knows it there" bash -c \
      "dpkg --root='$debroot' -s korvo | grep -q '^Status: install ok installed'"
  else
    check "deb: dpkg -x unpacks it into a fresh root" dpkg -x "$debfile" "$debroot"
  fi
  for f in usr/bin/korvo usr/share/man/man1/korvo.1.gz usr/share/bash-completion/completions/korvo \
    usr/share/zsh/vendor-completions/_korvo usr/share/doc/korvo/copyright; do
    check "deb: installs /$f" test -f "$debroot/$f"
  done
  says_deb_version() { [ "$(in_root "$debroot" /usr/bin/korvo --version)" = "korvo $version" ]; }
  if in_root "$debroot" /usr/bin/korvo --version >/dev/null 2>&1; then
    check "deb: korvo --version runs in the fresh root" says_deb_version
  else
    check "deb: korvo --version runs from the fresh root" \
      bash -c "[ \"\$('$debroot/usr/bin/korvo' --version)\" = 'korvo $version' ]"
  fi
  check "deb: the manual renders without warnings" \
    bash -c "zcat '$debroot/usr/share/man/man1/korvo.1.gz' | groff -ww -z -man 2>&1 | (! grep .)"
  if command -v lintian >/dev/null 2>&1; then
    # Each tag lintian may still give is explained in scripts/lintian-explained.txt.
    lintian_tags() {
      local said tag unexplained=0
      # lintian exits non-zero for every error it reports, explained or not.
      # Its checks of the man page leave man-db's scratch files in the temporary folder: ours.
      said=$(TMPDIR="$work" lintian --tag-display-limit 0 "$debfile" 2>/dev/null || true)
      echo "$said"
      for tag in $(sed -n 's/^[EW]: korvo[^:]*: \([a-z0-9-]*\).*/\1/p' <<<"$said" | sort -u); do
        grep -q "^$tag:" "$repo/scripts/lintian-explained.txt" || { echo "unexplained: $tag"; unexplained=1; }
      done
      return $unexplained
    }
    check "deb: lintian gives no error or warning that is not explained" lintian_tags
  else
    echo "skip deb: lintian is not installed"
  fi
fi

echo "=== dist smoke: $(basename "$zipfile")"
mkdir -p "$work/windows"
unzip -q "$zipfile" -d "$work/windows"
windows=$work/windows/korvo-$version-windows
for f in x64/korvo.exe x86/korvo.exe README.md; do
  check "windows: the archive holds $f" test -f "$windows/$f"
done
# One persistent server for both tools' runs, ended on the way out.
wine_started=1
bash "$repo/scripts/wine-server.sh" hold "$prefix" || exit 1
for arch in x64 x86; do
  smoke "windows-$arch" "$repo/scripts/wine-run.sh" "$prefix" "$windows/$arch/korvo.exe"
done

if [ $failures -ne 0 ]; then
  echo "dist smoke: $failures step(s) failed"
  exit 1
fi
echo "dist smoke: both archives work"
