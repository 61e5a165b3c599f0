#!/usr/bin/env bash
# The bash completion offers file names for the file words and nothing for
# the numbers: the second word, a destination or the three-word form's
# offset, gets nothing once it can only be a number.
#   completion_test.sh plain COMPLETION_FILE
#     sources the file itself, without bash-completion;
#   completion_test.sh usr-local BUILD_DIR CMAKE
#     installs the build into /usr/local (a tmpfs in a mount namespace of its
#     own), and lets bash-completion find the file there and load it, as it
#     does when the user first completes a snipx command. Exit 77 (skipped)
#     without root, unshare or bash-completion.
set -euo pipefail
mode=$1
bash_completion=/usr/share/bash-completion/bash_completion

if [ "$mode" = usr-local ] && [ -z "${SNIPX_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "completion from /usr/local: needs root for a mount namespace"; exit 77; }
  [ -f "$bash_completion" ] || { echo "completion from /usr/local: bash-completion is not installed"; exit 77; }
  own_mounts=$(dirname "$0")/own_mounts.sh
  bash "$own_mounts" true 2>/dev/null ||
    { echo "completion from /usr/local: no mount namespace of its own here (own_mounts.sh failed)"; exit 77; }
  exec env SNIPX_IN_NAMESPACE=1 bash "$own_mounts" bash "$0" "$@"
fi

if [ "$mode" = usr-local ]; then
  mount -t tmpfs snipx-usr-local /usr/local
  "$3" --install "$2" --prefix /usr/local >/dev/null
  # shellcheck disable=SC1090
  source "$bash_completion"
  unset XDG_DATA_DIRS BASH_COMPLETION_USER_DIR
  export HOME=/nonexistent
  __load_completion snipx || { echo "bash-completion did not load a completion for snipx"; exit 1; }
  shopt -s extdebug
  function=$(complete -p snipx | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  from=$(declare -F "$function" | cut -d' ' -f3-)
  shopt -u extdebug
  [ "$from" = /usr/local/share/bash-completion/completions/snipx ] ||
    { echo "the completion for snipx came from '$from', not /usr/local"; exit 1; }
else
  # shellcheck disable=SC1090
  source "$(realpath "$2")"
  function=_snipx
fi

dir=$(mktemp -d)
trap 'cd /; rm -rf "$dir"' EXIT
cd "$dir"
touch disk.img disk.bak 'two words.img' backup-10:00.img 0x10.bin -- -notes.txt
mkdir images

passed=0
# expect WANT WORD...: completing the last WORD, as bash splits the line.
expect() {
  local want=$1; shift
  local got
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_LINE=${COMP_LINE// : /:}
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  # As in the user's shell: no errexit (compopt fails outside a completion).
  set +e
  "$function" snipx "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  set -e
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
  if [ "$got" != "$want" ]; then
    printf 'completing "%s": got\n%s\nwanted\n%s\n' "$COMP_LINE" "$got" "$want"
    exit 1
  fi
  passed=$((passed + 1))
}

expect $'disk.bak\ndisk.img' snipx disk
expect $'two words.img' snipx disk.img two
expect 'images' snipx im
expect $'-notes.txt\n0x10.bin\nbackup-10:00.img\ndisk.bak\ndisk.img\nimages\ntwo words.img' snipx disk.img ''
expect '' snipx disk.img out.bin d
expect '' snipx disk.img out.bin 0 ''
expect '' snipx disk.img 0x10 ''
# The second word: the three-word form's offset once it can only be a number,
# unless a file name starts so.
expect '' snipx disk.img 0x2
expect '' snipx disk.img 4096
expect '' snipx disk.img -40
expect '' snipx disk.img +1
expect '0x10.bin' snipx disk.img 0x1
expect '-notes.txt' snipx disk.img -
# The four-word form: the destination, then no numbers.
expect $'disk.bak\ndisk.img' snipx disk.img dis
expect '' snipx disk.img out.bin 0x1
expect '' snipx disk.img out.bin 0x10 -
if [ "$mode" = usr-local ]; then
  # bash splits the line at ':'; bash-completion puts the name together again.
  expect '00.img' snipx backup-10 : 0
  expect $'disk.bak\ndisk.img' snipx backup-10 : 00.img disk
  expect '' snipx backup-10 : 00.img out.bin ''
fi
echo "completion ($mode): $passed passed, 0 failed"
