#!/usr/bin/env bash
# The manual page is clean roff and renders, with its sections in order.
# Every check runs; each that fails is named, and any one fails the test.
set -euo pipefail
page=$1
passed=0 failed=0
# check WHAT COMMAND...: counts COMMAND's outcome, and names WHAT if it failed.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "man page: FAILED: $what"
  fi
}

warnings=$(groff -man -ww -z "$page" 2>&1) || warnings="groff failed (exit status $?)${warnings:+: $warnings}"
[ -z "$warnings" ] || printf '%s\n' "$warnings"
check "groff -ww warns of nothing" test -z "$warnings"
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b) || rendered=
check "man renders it" test -n "$rendered"
# The sections in the order a reader needs them: the examples right after
# the description.
last=0
for section in NAME SYNOPSIS DESCRIPTION EXAMPLES NUMBERS OUTPUT.TMP "OVERWRITE QUESTION" "SCRIPTS AND CRON" PROGRESS "IN PLACE" "STREAMS AND SIGNALS" "EXIT STATUS" FILES; do
  at=$(grep -n -m 1 -x "$section" <<<"$rendered" | cut -d: -f1) || at=
  check "section $section is there" test -n "$at"
  [ -n "$at" ] || continue
  check "section $section comes after the one before it" test "$at" -gt "$last"
  last=$at
done
echo "man page: $passed passed, $failed failed"
[ "$failed" = 0 ]
