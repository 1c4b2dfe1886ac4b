#!/usr/bin/env bash
# The shell completions that scripts/completions.sh makes from the tool's option tables: bash
# completes commands, options and the words of an option's value; every option of every command
# is in it; and both scripts are valid for their shell (zsh only when it is installed).
#   completions_check.sh KORVO COMPLETIONS_SH
set -uo pipefail
korvo=$1 generator=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-completions-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
bash "$generator" bash "$korvo" >"$work/korvo.bash" || fail "no bash completion"
bash "$generator" zsh "$korvo" >"$work/_korvo" || fail "no zsh completion"
bash -n "$work/korvo.bash" || fail "the bash completion does not parse"
if command -v zsh >/dev/null 2>&1; then
  zsh -n "$work/_korvo" || fail "the zsh completion does not parse"
else
  echo "note: zsh is not installed: its completion is only made, not parsed"
fi

# complete WORD...: what bash offers for the last word.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _korvo
           printf "%s\n" "${COMPREPLY[@]}"' _ "$work/korvo.bash" "$@" | sort | tr '\n' ' '
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing '$*': '$got', not '$want'"
}
expect "extract " korvo ext
expect "--verbose --verify " korvo extract disc.kvo --ver
expect "deflate lzma lzma2 store " korvo pack --method ""
expect "x64 x64-gui x86 x86-gui " korvo pack disc.iso --launcher x
expect "--exclude " korvo ls disc.kvo --exc

for c in $("$korvo" --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p'); do
  for option in $("$korvo" "$c" --help | sed -n '/^Options:/,$p' | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    complete_words korvo "$c" "--" | tr ' ' '\n' | grep -qx -- "$option" ||
      fail "korvo $c $option is not completed"
  done
done
[ $failures -eq 0 ] || exit 1
echo "the completions offer every command and option"
