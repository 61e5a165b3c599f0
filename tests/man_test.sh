#!/usr/bin/env bash
# The manual page is clean roff and renders.
set -euo pipefail
page=$1
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
# The sections in the order a reader needs them: the examples right after
# the description.
last=0
for section in NAME SYNOPSIS DESCRIPTION EXAMPLES NUMBERS OUTPUT.TMP "IN PLACE" "OVERWRITE QUESTION" PROGRESS "STREAMS AND SIGNALS" "EXIT STATUS" FILES; do
  at=$(grep -n -m 1 -x "$section" <<<"$rendered" | cut -d: -f1)
  [ -n "$at" ] || { echo "section $section missing"; exit 1; }
  [ "$at" -gt "$last" ] || { echo "section $section out of order"; exit 1; }
  last=$at
done
echo "man page: 2 passed, 0 failed"
