# bash completion for snipx: the first two words are file names (the source,
# and the destination or the offset); numbers are not guessed.
_snipx() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD <= 2)); then
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _snipx snipx
