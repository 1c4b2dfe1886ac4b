#!/usr/bin/env bash
# Writes the bash or zsh completion of korvo, made from the tool's own option tables as its
# --help prints them: the commands, each command's options, the values of options that take one
# of a few words (--method store|deflate|lzma), files for the other values and operands.
#   scripts/completions.sh bash|zsh KORVO
set -euo pipefail
shell=$1 korvo=$2

commands=$("$korvo" --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p')
summary() {  # the first line of a command's summary in `korvo --help`
  "$korvo" --help | awk -v c="$1" '
    $0 ~ "^  " c " " || $0 == "  " c { found = 1; next }
    found && /^      [^ ]/ { sub(/^ +/, ""); print; exit }'
}
# One line an option of the command, -h/--help left out: LONG SHORT VALUE HELP, with "-" for a
# short form or a value it does not have.
options() {
  local line
  "$korvo" "$1" --help | sed -n '/^Options:/,$p' | tail -n +2 | while IFS= read -r line; do
    [[ $line =~ ^\ \ (-(.),\ |\ \ \ \ )--([a-z][a-z-]*)(\ ([^ ]+))?\ \ +(.*)$ ]] || continue
    local short=${BASH_REMATCH[2]:--} long=${BASH_REMATCH[3]} value=${BASH_REMATCH[5]:--}
    local help=${BASH_REMATCH[6]}
    [ "$long" = help ] && continue
    echo "$long $short ${value%...} $help"
  done
}
# A value of a few words ("store|deflate|lzma", "x86|x64") as those words; else nothing.
choices() {
  [[ $1 == *"|"* && $1 != *[A-Z]* ]] && tr '|' ' ' <<<"$1"
  return 0
}

bash_completion() {
  echo "# bash completion of korvo, made by scripts/completions.sh from its option tables."
  echo "_korvo() {"
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}'
  echo '  if [ "$COMP_CWORD" -eq 1 ]; then'
  echo "    COMPREPLY=(\$(compgen -W '$(tr '\n' ' ' <<<"$commands")--help --version' -- \"\$cur\"))"
  echo '    return'
  echo '  fi'
  echo '  local opts="" words="" valued=0'
  echo '  case ${COMP_WORDS[1]} in'
  local c long short value help
  for c in $commands; do
    local all="" cases=""
    while read -r long short value help; do
      all+="--$long "
      [ "$short" != - ] && all+="-$short "
      if [ "$value" != - ]; then
        local spell="--$long"
        [ "$short" != - ] && spell+="|-$short"
        cases+="        $spell) valued=1; words='$(choices "$value")' ;;"$'\n'
      fi
    done < <(options "$c")
    all+="--help -h"
    echo "    $c)"
    echo "      opts='$all'"
    if [ -n "$cases" ]; then
      echo '      case $prev in'
      printf '%s' "$cases"
      echo '      esac ;;'
    else
      echo '      ;;'
    fi
  done
  echo '  esac'
  echo '  # The value of an option: one of its words, or a file.'
  echo '  if [ "$valued" = 1 ]; then'
  echo '    if [ -n "$words" ]; then COMPREPLY=($(compgen -W "$words" -- "$cur")); else COMPREPLY=($(compgen -f -- "$cur")); fi'
  echo '    return'
  echo '  fi'
  echo '  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$opts" -- "$cur")); return; fi'
  echo '  COMPREPLY=($(compgen -f -- "$cur"))'
  echo '}'
  echo 'complete -o filenames -o bashdefault -F _korvo korvo'
}

# Text for inside zsh's single quotes and _arguments' brackets.
zsh_text() {
  sed -e "s/'/'\\\\''/g" -e 's/\[/(/g' -e 's/\]/)/g' -e 's/:/ /g' <<<"$1"
}

zsh_completion() {
  echo "#compdef korvo"
  echo "# zsh completion of korvo, made by scripts/completions.sh from its option tables."
  echo "_korvo() {"
  echo "  local -a commands"
  echo "  commands=("
  local c
  for c in $commands; do echo "    '$c:$(zsh_text "$(summary "$c")")'"; done
  echo "  )"
  echo "  if (( CURRENT == 2 )); then"
  echo "    _describe -t commands 'korvo command' commands"
  echo "    return"
  echo "  fi"
  echo "  local command=\$words[2]"
  echo "  shift words"
  echo "  (( CURRENT-- ))"
  echo "  case \$command in"
  local long short value help
  for c in $commands; do
    echo "    $c)"
    echo "      _arguments -s \\"
    while read -r long short value help; do
      local spec names text
      text=$(zsh_text "$help")
      if [ "$short" != - ]; then
        names="'(-$short --$long)'{-$short,--$long}"
      else
        names="'--$long"
      fi
      local action=""
      if [ "$value" != - ]; then
        local ch
        ch=$(choices "$value")
        if [ -n "$ch" ]; then action=":$(zsh_text "$value"):($ch)"; else action=":$(zsh_text "$value"):_files"; fi
      fi
      if [ "$short" != - ]; then
        echo "        $names'[$text]$action' \\"
      else
        echo "        $names[$text]$action' \\"
      fi
    done < <(options "$c")
    echo "        '(- *)'{-h,--help}'[shows the help]' \\"
    echo "        '*:file:_files' ;;"
  done
  echo "  esac"
  echo "}"
  echo '_korvo "$@"'
}

case $shell in
  bash) bash_completion ;;
  zsh) zsh_completion ;;
  *) echo "usage: scripts/completions.sh bash|zsh KORVO" >&2; exit 2 ;;
esac
