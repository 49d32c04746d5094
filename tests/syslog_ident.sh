#!/bin/sh
# The tool's lines reach the system log under the ident "payload", so that
# `journalctl -t payload` finds them: with standard error on the null
# device, a check that finds no manifest logs one ERROR line, and the
# preloaded witness records the ident of each openlog.
# Usage: syslog_ident.sh PAYLOAD WITNESS_LIBRARY
set -u
tool=$1
witness=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/tree"
cd "$dir/tree" || exit 1
SYSLOG_WITNESS="$dir/idents" LD_PRELOAD="$witness" "$tool" --check 2>/dev/null
status=$?
[ $status -eq 2 ] || { echo "payload --check without a manifest: status $status, expected 2"; exit 1; }
[ -f "$dir/idents" ] || { echo "nothing was sent to the system log"; exit 1; }
idents=$(sort -u "$dir/idents")
[ "$idents" = "payload" ] || { echo "sent to the system log under: $idents"; exit 1; }
echo "system log ident: payload"
