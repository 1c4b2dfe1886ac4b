#!/usr/bin/env bash
# Builds the release archives of the korvo tool into dist/:
#   korvo-VERSION-linux-x86_64.tar.gz   korvo (statically linked, with both launcher programs
#                                       inside), its manual korvo.1 (docs/korvo.1, dated and
#                                       versioned), README.md
#   korvo_VERSION_amd64.deb             the same korvo in /usr/bin, its manual, bash and zsh
#                                       completions made from its option tables, README.md
#   korvo-VERSION-windows.zip           x64/korvo.exe and x86/korvo.exe (each with both launcher
#                                       programs inside), README.md
# The tool comes from the presets static (Linux: glibc, libcrypto and zlib linked in, so that it
# runs on any x86-64 Linux), mingw64 and mingw32 (Windows); a build tree that
# is already configured is built as it is (scripts/test.sh leaves mingw64 and mingw32 so), only
# its korvo target. VERSION is the project's, as `korvo --version` prints it. The archives carry
# the time of the last commit and no owner, so that the same tree gives the same bytes. A new build
# tree is configured with KORVO_WERROR from the environment, when set.
#   scripts/dist.sh            builds and packs
#   scripts/dist.sh --smoke    and then runs scripts/dist_smoke.sh on the archives
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1

bash scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

# The korvo tool of a preset: configured once, then only its target is built. The build's output
# is shown only when it fails.
build_tool() {
  local preset=$1 out
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" ${KORVO_WERROR:+-DKORVO_WERROR=$KORVO_WERROR} >/dev/null
  fi
  if ! out=$(cmake --build --preset "$preset" -j "$jobs" --target korvo 2>&1); then
    echo "$out" >&2
    echo "dist: building korvo ($preset) failed" >&2
    exit 1
  fi
}

echo "=== dist: building korvo (static, mingw64, mingw32)"
for preset in static mingw64 mingw32; do build_tool "$preset"; done
linux=build/static/src/cli/korvo
win64=build/mingw64/src/cli/korvo.exe
win32=build/mingw32/src/cli/korvo.exe
for f in "$linux" "$win64" "$win32"; do
  [ -f "$f" ] || { echo "dist: $f was not built" >&2; exit 1; }
done

version=$("$linux" --version | sed -n 's/^korvo //p')
project=$(sed -n 's/^project(korvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ] || [ "$version" != "$project" ]; then
  echo "dist: korvo --version says '$version', CMakeLists.txt '$project'" >&2
  exit 1
fi

# One time for every file: the last commit's, or now outside a git checkout.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
# The manual is dated by it, and strip stamps the Windows headers with it.
export SOURCE_DATE_EPOCH=$epoch
stage=$(mktemp -d "$repo/build/dist-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p dist

# ---- Linux ---------------------------------------------------------------------------------
name=korvo-$version-linux-x86_64
mkdir -p "$stage/$name"
cp "$linux" "$stage/$name/korvo"
strip --remove-section=.comment "$stage/$name/korvo"
cp README.md "$stage/$name/README.md"
# The manual with the release's date and version in its title line.
manual_date=$(date -u -d "@$epoch" +%Y-%m-%d)
sed "1,/^\.TH /s/^\.TH KORVO 1 \"[^\"]*\" \"korvo\"/.TH KORVO 1 \"$manual_date\" \"korvo $version\"/" \
  docs/korvo.1 >"$stage/$name/korvo.1"
grep -q "^\.TH KORVO 1 \"$manual_date\" \"korvo $version\"" "$stage/$name/korvo.1" ||
  { echo "dist: docs/korvo.1 has no title line to date" >&2; exit 1; }
find "$stage/$name" -exec touch -d "@$epoch" {} +
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -cf - "$name" | gzip -9n >"dist/$name.tar.gz"
echo "dist: dist/$name.tar.gz"

# ---- Debian package ------------------------------------------------------------------------
# The static tool needs no library, so the package depends on nothing.
deb=$stage/deb
doc=$deb/usr/share/doc/korvo
install -d "$deb/DEBIAN" "$deb/usr/bin" "$deb/usr/share/man/man1" "$doc" \
  "$deb/usr/share/bash-completion/completions" "$deb/usr/share/zsh/vendor-completions"
install -m 0755 "$stage/$name/korvo" "$deb/usr/bin/korvo"
gzip -9n <"$stage/$name/korvo.1" >"$deb/usr/share/man/man1/korvo.1.gz"
bash scripts/completions.sh bash "$linux" >"$deb/usr/share/bash-completion/completions/korvo"
bash scripts/completions.sh zsh "$linux" >"$deb/usr/share/zsh/vendor-completions/_korvo"
gzip -9n <README.md >"$doc/README.md.gz"
maintainer=$(git log -1 --format='%an <%ae>' 2>/dev/null || echo "korvo developers <korvo@localhost>")
cat >"$doc/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: korvo
Upstream-Contact: $maintainer

Files: *
Copyright: $(date -u -d "@$epoch" +%Y) the korvo developers
License: other
 No licence has been chosen for korvo yet; until one is, every right is reserved
 by its developers.
COPYRIGHT
{
  echo "korvo ($version) unstable; urgency=low"
  echo
  echo "  * Release $version, built from the repository's commit" \
    "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$epoch")"
} | gzip -9n >"$doc/changelog.gz"
cat >"$deb/DEBIAN/control" <<CONTROL
Package: korvo
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$deb" | cut -f1)
Section: utils
Priority: optional
Description: packs disc images into containers and self-extracting launchers
 korvo packs ISO 9660 and UDF disc images into compact, block-compressed,
 hash-protected containers and into self-extracting Windows launchers that
 extract the image and run a program from it, and lists, extracts, verifies
 and inspects containers, launchers and plain images.
CONTROL
(cd "$deb" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$deb/DEBIAN/md5sums"
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -type f ! -path "$deb/usr/bin/korvo" -exec chmod 0644 {} +
find "$deb" -exec touch -d "@$epoch" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "dist/korvo_${version}_amd64.deb" >/dev/null
echo "dist: dist/korvo_${version}_amd64.deb"

# ---- Windows -------------------------------------------------------------------------------
name=korvo-$version-windows
mkdir -p "$stage/$name/x64" "$stage/$name/x86"
cp "$win64" "$stage/$name/x64/korvo.exe"
cp "$win32" "$stage/$name/x86/korvo.exe"
x86_64-w64-mingw32-strip "$stage/$name/x64/korvo.exe"
i686-w64-mingw32-strip "$stage/$name/x86/korvo.exe"
cp README.md "$stage/$name/README.md"
find "$stage/$name" -exec touch -d "@$epoch" {} +
rm -f "dist/$name.zip"
# Sorted names, no extra attributes (owner, times beyond the DOS time): the same bytes each time.
(cd "$stage" && find "$name" -print | LC_ALL=C sort | TZ=UTC zip -X -9 -q "$repo/dist/$name.zip" -@)
echo "dist: dist/$name.zip"

if [ $smoke -eq 1 ]; then
  bash scripts/dist_smoke.sh "dist/korvo-$version-linux-x86_64.tar.gz" "dist/$name.zip" \
    "dist/korvo_${version}_amd64.deb"
fi
