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
for section in NAME SYNOPSIS DESCRIPTION NUMBERS OUTPUT.TMP "IN PLACE" "OVERWRITE QUESTION" PROGRESS "STREAMS AND SIGNALS" "EXIT STATUS" FILES EXAMPLES; do
  grep -q "^$section" <<<"$rendered" || { echo "section $section missing"; exit 1; }
done
echo "man page: 2 passed, 0 failed"
