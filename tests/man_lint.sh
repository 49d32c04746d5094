#!/bin/sh
# Formats a manual page the way man(1) shows it, with every warning of the
# formatter turned on, and fails when any warning (or error) is printed.
# Exits 77, which the test registers as "skipped", only when man is missing.
# Usage: man_lint.sh PAGE
set -u
page=$1
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed: the manual page is not checked" >&2
  exit 77
fi
if [ ! -r "$page" ]; then
  echo "cannot read $page" >&2
  exit 1
fi
messages=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
status=$?
if [ $status -ne 0 ] || [ -n "$messages" ]; then
  printf '%s\n' "$messages" >&2
  echo "man --warnings failed on $page (status $status)" >&2
  exit 1
fi
