#!/bin/sh
# Every message the tool can write on standard error is explained in the
# manual page: the text that opens each log statement of the tool's code,
# the check-failure text of the logging layer and the usage errors of a
# main (each RefuseUsage line, after "payload: ") must all appear in the
# page as man(1) renders it, and so must the usage errors of the options
# parser and of the start-up (the text of each UsageError). A message added
# to the code of any folder of the tool without a word in the page fails
# here.
# Exits 77, which the test registers as "skipped", only when man is missing.
# Usage: man_messages.sh SOURCE_ROOT PAGE
set -u
root=$1
page=$2
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed: the manual page is not checked" >&2
  exit 77
fi
# Plain ASCII, no hyphenation or justification, one long line of words, so
# that a phrase is found whatever the page's line breaks.
rendered=$(LC_ALL=C MANWIDTH=250 man --nh --nj -l "$page" 2>/dev/null | col -b | tr -s ' \n' '  ')
if [ -z "$rendered" ]; then
  echo "man could not render $page" >&2
  exit 1
fi
# The first string literal of each statement, up to a format directive,
# without its trailing blanks.
messages=$(find "$root/tools" "$root/cli" "$root/engine" "$root/mpi" "$root/walk" "$root/hashing" "$root/manifest" "$root/files" "$root/base" "$root/logging" -name '*.cc' \
             ! -name '*_test.cc' ! -name '*_fuzzer.cc' -exec cat {} + |
  perl -0777 -ne '
    while (/LOG\(\w+\)\s*<<\s*"((?:[^"\\]|\\.)*)"/g) { print "$1\n" }
    while (/fprintf\(stderr,\s*"((?:[^"\\]|\\.)*)"/g) { print "$1\n" }
    while (/RefuseUsage\(\s*"((?:[^"\\]|\\.)*)"/g) { print "payload: $1\n" }
    while (/UsageError\(\s*\w+,\s*"((?:[^"\\]|\\.)*)"/g) { print "$1\n" }
    while (/"(Check failed: )"/g) { print "$1\n" }' |
  sed -e 's/%.*//' -e 's/\\n$//' -e 's/[[:space:]]*$//' | sort -u)
if [ -z "$messages" ]; then
  echo "no messages found below $root: the search is out of date" >&2
  exit 1
fi
missing=0
count=0
IFS='
'
for message in $messages; do
  count=$((count + 1))
  case "$rendered" in
    *"$message"*) ;;
    *) echo "not in the manual page: \"$message\"" >&2; missing=$((missing + 1)) ;;
  esac
done
[ "$missing" -eq 0 ] || { echo "$missing of $count messages are not explained" >&2; exit 1; }
# Example log lines in the page cite a source file and line: that line must
# write the message shown.
examples=$(printf '%s\n' "$rendered" | grep -o '[a-z_]*\.cc([0-9]*)\] [A-Za-z][a-z ]*' || true)
for example in $examples; do
  file=${example%%(*}
  line=${example#*(}; line=${line%%)*}
  text=${example#*] }
  source=$(find "$root" -path "$root/build" -prune -o -name "$file" -print | head -1)
  if [ -z "$source" ] || ! sed -n "${line}p" "$source" | grep -qF "\"$text"; then
    echo "the page's example cites $file($line), which does not write \"$text\"" >&2
    exit 1
  fi
done
echo "all $count messages are explained"
