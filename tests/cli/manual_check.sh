#!/usr/bin/env bash
# The hand-written manual: groff and man render it without a warning, and it keeps up with the
# tool: every command has its synopsis, every option of every command's table and every option
# resource the launcher reads is described.
#   manual_check.sh KORVO MANUAL LAUNCHER_SOURCE
set -uo pipefail
korvo=$1 manual=$2 launcher=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
if ! command -v groff >/dev/null 2>&1; then
  echo "SKIP: groff is not installed"
  exit 77
fi
out=$(groff -ww -z -man "$manual" 2>&1) || fail "groff failed"
[ -z "$out" ] || fail "groff -ww says: $out"
if command -v man >/dev/null 2>&1; then
  out=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man -l says: $out"
fi
# What the page says, as text, for the checks below.
text=$(MANWIDTH=200 groff -man -Tutf8 -P-cbou "$manual" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION "LAUNCHER OPTIONS" "USER TEXT SCRIPTS" PATHS \
  "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q "^\.SH \"\?$section\"\?$" "$manual" || fail "no section $section"
done
commands=$("$korvo" --help | sed -n 's/^  \([a-z]\+\) .*/\1/p')
[ -n "$commands" ] || fail "korvo --help lists no commands"
for c in $commands; do
  grep -q "^\.SY \"korvo $c\"" "$manual" || fail "no synopsis of korvo $c"
  for option in $("$korvo" "$c" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "korvo $c $option is not described"
  done
done
for name in $(grep -o 'ReadOption\(Flag\|Text\)([^)]*u"[a-z_]*"' "$launcher" | sed 's/.*u"\(.*\)"/\1/'); do
  grep -q "^$name\b\|^ *$name " <<<"$text" || fail "the launcher option $name is not described"
done
[ $failures -eq 0 ] || exit 1
echo "the manual renders cleanly and describes every command and option"
