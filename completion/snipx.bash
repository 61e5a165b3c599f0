# bash completion for snipx: the first word is the source; the second is the
# destination, or in the three-word form the offset, so it gets file names
# until what is typed can only be a number; the numbers after them are not
# guessed, so nothing is offered there. Without bash-completion, bash itself
# splits a name at ':' or '='.
_snipx() {
  local cur cword words
  COMPREPLY=()
  if declare -F _get_comp_words_by_ref >/dev/null; then
    # bash-completion is loaded: a name holding ':' or '=' stays one word.
    _get_comp_words_by_ref -n := cur cword words
  else
    cur=${COMP_WORDS[COMP_CWORD]} cword=$COMP_CWORD
  fi
  ((cword <= 2)) || return 0
  # A sign or a digit first (0x included), and no file name starts so: the
  # offset of the three-word form.
  if ((cword == 2)) && [[ $cur == [-+0-9]* ]]; then
    local IFS=$'\n'
    [[ -n $(compgen -f -- "$cur") ]] || return 0
  fi
  if declare -F _filedir >/dev/null; then
    _filedir
    __ltrim_colon_completions "$cur"
  else
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _snipx snipx
