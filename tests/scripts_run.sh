#!/bin/sh
# scripts/run, as a new user first meets it: without a directory it records
# the sample tree outside it, writing nothing into the tree, and prints
# exactly the manifest it kept; with --check it checks that tree and finds
# it unchanged. The manifest goes to a scratch file of its own
# (PAYLOAD_SAMPLE_MANIFEST) rather than to build/sample-tree.payload.json,
# which is the user's and is left as it was. Usage: scripts_run.sh REPO
set -u
repo=$1
scratch=$(mktemp -d)
out="$scratch/out"
manifest="$scratch/sample-tree.payload.json"
trap 'rm -rf "$scratch"' EXIT
export PAYLOAD_SAMPLE_MANIFEST="$manifest"
users="$repo/build/sample-tree.payload.json"
users_before=$(ls -la --time-style=full-iso "$users" 2>&1; cksum "$users" 2>&1)
before=$(ls -la --time-style=full-iso "$repo/examples/sample-tree")

"$repo/scripts/run" >"$out" 2>&1
status=$?
[ $status -eq 1 ] || { echo "scripts/run: status $status, expected 1"; cat "$out"; exit 1; }
grep -qxF "$(cat "$repo/examples/sample-tree.payload.json")" "$out" ||
  { echo "scripts/run did not print the sample tree's manifest:"; cat "$out"; exit 1; }
cmp -s "$manifest" "$repo/examples/sample-tree.payload.json" ||
  { echo "the manifest written differs from examples/sample-tree.payload.json"; exit 1; }
[ "$(ls -la --time-style=full-iso "$repo/examples/sample-tree")" = "$before" ] ||
  { echo "scripts/run wrote into examples/sample-tree"; exit 1; }

"$repo/scripts/run" --check >"$out" 2>&1
status=$?
[ $status -eq 0 ] || { echo "scripts/run --check: status $status, expected 0"; cat "$out"; exit 1; }
grep -q "^files checked: 4, changed: 0, missing: 0, added: 0, unreadable: 0$" "$out" ||
  { echo "scripts/run --check printed:"; cat "$out"; exit 1; }
[ "$(ls -la --time-style=full-iso "$users" 2>&1; cksum "$users" 2>&1)" = "$users_before" ] ||
  { echo "scripts/run changed or removed $users"; exit 1; }
echo "scripts/run: sample tree recorded and checked"
