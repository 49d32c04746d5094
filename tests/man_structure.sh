#!/bin/sh
# Checks the manual page's tagged lists in its source, where a stray .TP
# formats without a warning yet reads wrong:
#  - the line after a .TP is its hanging tag, so it must look like one: a
#    font request (.B, .BI, .BR, ...) or a short plain text of at most three
#    words that does not end like a sentence. A line of running text there
#    ("A check walks with the") is a paragraph's first line made a tag.
#  - a tagged list opens right after a heading or after a line of text that
#    introduces it, never right after a display (.RE, .fi, .EE): a .TP there
#    turns what follows the display into an item of a list of its own, as a
#    paragraph left behind by an edit does.
# Usage: man_structure.sh PAGE
set -u
page=$1
if [ ! -r "$page" ]; then
  echo "cannot read $page" >&2
  exit 1
fi
awk -v page="$page" '
  function fail(line, text) {
    printf "%s:%d: %s\n", page, line, text > "/dev/stderr"
    failures++
  }
  # Comments are not part of the page.
  /^\.\\"/ { next }
  tag_due {
    tag_due = 0
    if ($0 !~ /^\.(B|I|BI|BR|IB|IR|RB|RI|SB|SM)( |$)/) {
      plain = ($0 !~ /^\./) && NF <= 3 && $0 !~ /[.,;:]$/
      if (!plain) {
        fail(NR, "the tag of the .TP above is running text, not a tag: \"" $0 "\"")
      }
    }
  }
  /^\.(PP|P|LP|TP|IP|HP|SH|SS)( |$)/ {
    if ($1 == ".TP") {
      tag_due = 1
      in_list = (last_paragraph == ".TP" || last_paragraph == ".IP")
      if (!in_list && before ~ /^\.(RE|fi|EE)( |$)/) {
        fail(NR, "a .TP right after " before " opens a list in the middle of a paragraph")
      }
    }
    last_paragraph = $1
  }
  { before = $0 }
  END {
    if (tag_due) fail(NR, "the page ends in a .TP without a tag")
    if (failures > 0) {
      printf "%d problems in the tagged lists of %s\n", failures, page > "/dev/stderr"
      exit 1
    }
  }
' "$page"
