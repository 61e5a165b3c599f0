#!/usr/bin/env bash
# The bash completion offers file names for the file words and nothing for
# the numbers.
set -euo pipefail
completion=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
touch disk.img disk.bak 'two words.img'
mkdir images

complete_words() {
  # shellcheck disable=SC1090
  source "$completion"
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _snipx
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {
  local want=$1; shift
  local got
  got=$(complete_words "$@")
  if [ "$got" != "$want" ]; then
    printf 'completing %s: got\n%s\nwanted\n%s\n' "$*" "$got" "$want"
    exit 1
  fi
}

expect $'disk.bak\ndisk.img' snipx disk
expect $'two words.img' snipx disk.img two
expect 'images' snipx im
expect '' snipx disk.img out.bin d
echo "completion: 4 passed, 0 failed"
