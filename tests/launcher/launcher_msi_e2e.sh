#!/usr/bin/env bash
# A packed launcher whose program is an installer package: a tiny .msi (one file into a folder) is
# built with wixl, put on a disc, packed with `korvo pack --launcher ARCH --run-exe setup.msi`, and
# run under wine, where the launcher hands it to the system's msiexec.exe. The package installs
# only when the property KORVO_OK is set (a launch condition), so a run without it ends with the
# installer's own failure code. Skips (77) without wixl, msiinfo or xorriso.
#
# launcher_msi_e2e.sh KORVO ARCH WRAPPER WINEPREFIX
#   KORVO     the korvo tool: a Windows korvo.exe runs under wine, a native one as it is
#   ARCH      x86 or x64: the launcher the tool packs
#   WRAPPER   the exit-code wrapper (Windows)
set -u
korvo=$1 arch=$2 wrapper=$3 prefix=$4

for tool in wixl msiinfo xorriso; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool (Debian packages wixl, msitools, xorriso)"; exit 77; }
done

mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
export DISPLAY=

runner=wine
if [ "$arch" = "x64" ] && [ -x /usr/lib/wine/wine64 ]; then runner=/usr/lib/wine/wine64; fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >/dev/null 2>&1
  wineserver -w
fi
tool() {
  case "$korvo" in
    *.exe) "$runner" "$korvo" "$@" </dev/null | tr -d '\r' ;;
    *) "$korvo" "$@" </dev/null ;;
  esac
}

# The package's product code: the same in every run, so that a run's clean-up (and the next run's,
# after one that was killed) removes exactly this product from the prefix.
product='{4C3B2A19-0F8E-4D7C-B6A5-9E8D7C6B5A49}'
work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-launcher-msi.XXXXXX")
work_win=$(WINEDEBUG=-all winepath -w "$work" 2>/dev/null | tr -d '\r')
install_dir="$work_win\\inst"
# Uninstalls the product (the folder is named again: msiexec keeps no property of the install).
uninstall() {
  "$runner" 'C:\windows\system32\msiexec.exe' /x "$product" /qn "INSTALLDIR=$install_dir" \
    </dev/null >/dev/null 2>&1
}
cleanup() {
  uninstall
  cd / && rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
uninstall  # a product left by a run that was killed

failures=0
pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  shift
  printf '     %s\n' "$@"
  failures=$((failures + 1))
}
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "actual:   $3"; fi
}

# ---- The package, the disc, the launcher ------------------------------------------------------
mkdir tree
echo "installed by the test package" >note.txt
cat >setup.wxs <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="$product" Name="Korvo test package" Language="1033" Version="1.0.0"
           Manufacturer="Korvo tests" UpgradeCode="6B1F3C2E-4D5A-4E8B-9C7D-2A1B3C4D5E6F">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="data.cab" EmbedCab="yes"/>
    <Condition Message="KORVO_OK is not set">Installed OR KORVO_OK</Condition>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="INSTALLDIR" Name="korvo-msi-test">
        <Component Id="Note" Guid="3E2D1C0B-5A4F-4E3D-8C2B-1A0F9E8D7C6B">
          <File Id="NoteFile" Name="note.txt" Source="note.txt" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Note"/></Feature>
  </Product>
</Wix>
EOF
wixl -o tree/setup.msi setup.wxs >wixl.log 2>&1 || { echo "wixl failed:"; cat wixl.log; exit 1; }
expect "the package's product code" "$product" \
  "$(msiinfo export tree/setup.msi Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }')"
xorriso -as mkisofs -quiet -J -R -o disc.iso tree >/dev/null 2>&1 || { echo "xorriso failed"; exit 1; }
# /qn (no user interface) as a fixed argument: it comes after "/i PACKAGE", the user's after it.
if ! tool pack disc.iso -o msi.exe --launcher "$arch" --hash crc32 --run-exe setup.msi \
    --run-args /qn --use-stderr >pack.log 2>&1; then
  echo "korvo pack failed:"
  cat pack.log
  exit 1
fi

# run ARGS...: the launcher through the wrapper, with a temporary folder of its own ($work/temp,
# empty before), its output in $out and its diagnostics in $err.
mkdir temp
run() {
  rm -rf temp/* inst msi.log
  out=$(KORVO_WRAPPER_TEMP="$work_win\\temp" "$runner" "$wrapper" msi.exe "$@" 2>err.txt </dev/null |
    tr -d '\r')
  err=$(tr -d '\r' <err.txt)
  if ! printf '%s\n' "$out" | grep -q '^exit code: '; then
    echo "launcher_msi_e2e.sh: wine did not start the wrapper (no output); trying once more" >&2
    rm -rf temp/* inst msi.log
    out=$(KORVO_WRAPPER_TEMP="$work_win\\temp" "$runner" "$wrapper" msi.exe "$@" 2>err.txt \
      </dev/null | tr -d '\r')
    err=$(tr -d '\r' <err.txt)
  fi
}
exit_code() { printf '%s\n' "$out" | sed -n 's/^exit code: //p'; }
# The package msiexec opened, from its log (wine's msiexec writes it in 8 bits; NULs are dropped in
# case of UTF-16).
opened_path() {
  tr -d '\r\0' <msi.log 2>/dev/null | sed -n 's/^Property(S): OriginalDatabase = //p' | head -n 1
}
# What is left in the temporary folder: neither the launcher's folder nor a file of msiexec's.
temp_left() { ls -A temp; }

# ---- It installs, and passes msiexec's code on ------------------------------------------------
run KORVO_OK=1 "INSTALLDIR=$install_dir" '/l*v' "$work_win\\msi.log"
expect "install: exit code 0" "0" "$(exit_code)"
expect "install: no diagnostic" "" "$err"
expect "install: the file is in the folder given" "installed by the test package" \
  "$(cat inst/note.txt 2>/dev/null)"
opened=$(opened_path)
echo "     msiexec opened $opened"
rest=${opened#"$work_win\\temp\\msi-"}
if [ "$rest" != "$opened" ] && printf '%s\n' "$rest" | grep -qE '^[0-9]{15,}\\setup\.msi$'; then
  pass "install: msiexec opened the package in the launcher's folder"
else
  fail "install: msiexec opened the package in the launcher's folder" "$opened"
fi
expect "install: the temporary folder is empty again" "" "$(temp_left)"

# The installed product goes away again with its file and folder.
uninstall
rc=$?
expect "uninstall: exit status 0" "0" "$rc"
if [ ! -e inst ]; then pass "uninstall: the folder is gone"; else
  fail "uninstall: the folder is gone" "$(ls -R inst)"; fi

# ---- The launch condition refuses: the installer's own code comes back ------------------------
# 1603: the installation failed.
run "INSTALLDIR=$install_dir"
expect "refused: msiexec's exit code" "1603" "$(exit_code)"
expect "refused: the child's failure is no failure of the launcher" "" "$err"
if [ ! -e inst ]; then pass "refused: nothing installed"; else fail "refused: nothing installed" "$(ls -R inst)"; fi
expect "refused: the temporary folder is empty again" "" "$(temp_left)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
