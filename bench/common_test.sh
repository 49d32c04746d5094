#!/usr/bin/env bash
# The command line of the bench scripts, as bench/common.sh reads it and
# bench/bench_common.py takes it over: each case runs a small script that
# declares options as the benches do, parses the arguments given and prints
# what it got; its output and status are compared with what is expected.
# Usage: common_test.sh SOURCE_ROOT
set -uo pipefail
root=$(cd "$1" && pwd -P)
failures=0

# Declares the options of a bench, parses "$@", then prints the variables
# (or hands them to Python when the first argument is "python").
probe() {
  bash -c '
    set -euo pipefail
    . "$0/bench/common.sh"
    bench_option scratch /tmp/default_scratch
    bench_option build "$0/bench/.."  # made absolute for Python
    bench_option runs 5
    bench_option jobs "$(bench_default_jobs)"
    bench_flag syscalls
    how=$1; shift
    bench_parse_args "$@"
    if [ "$how" = python ]; then
      cat > "$TMPDIR_PROBE/probe.py" <<PY
import sys
sys.path.insert(0, "$0/bench")
import bench_common
a = bench_common.parse_args(runs=int, jobs=int, syscalls=0)
print(a.scratch, a.build == "$0", a.runs, a.jobs, a.syscalls, type(a.runs).__name__,
      type(a.syscalls).__name__)
PY
      bench_exec_python "$TMPDIR_PROBE/probe.py"
    fi
    echo "$scratch|$runs|$jobs|$syscalls"
  ' "$root" "$@" 2>&1
}

expect() {  # name, expected status, expected output, arguments...
  local name=$1 status=$2 output=$3 got got_status
  shift 3
  got=$(probe "$@")
  got_status=$?
  if [ "$got_status" -ne "$status" ] || [ "$got" != "$output" ]; then
    echo "FAIL $name: status $got_status, output: $got" >&2
    echo "     expected status $status, output: $output" >&2
    failures=$((failures + 1))
  fi
}

TMPDIR_PROBE=$(mktemp -d)
export TMPDIR_PROBE
trap 'rm -rf "$TMPDIR_PROBE"' EXIT
cores=$(nproc)
jobs=$(( cores > 15 ? 14 : cores - 1 ))
[ "$jobs" -ge 1 ] || jobs=1

expect "defaults" 0 "/tmp/default_scratch|5|$jobs|0" shell
expect "values and a flag" 0 "/s|1|3|1" shell --runs 1 --scratch /s --syscalls --jobs 3
expect "a value with blanks" 0 "/a b|5|$jobs|0" shell --scratch "/a b"
expect "the last of an option given twice" 0 "/tmp/default_scratch|2|$jobs|0" \
  shell --runs 1 --runs 2
expect "an unknown option" 2 "unknown argument: --trees" shell --trees a
expect "an operand" 2 "unknown argument: runs" shell runs 1
expect "a flag's name without dashes" 2 "unknown argument: -syscalls" shell -syscalls
expect "a value missing" 2 "no value given to --runs" shell --runs
# Python receives every option, the flag as 0 or 1, numbers as numbers.
expect "handed to Python" 0 "/s True 1 3 1 int int" python --runs 1 --scratch /s --syscalls --jobs 3
expect "defaults handed to Python" 0 "/tmp/default_scratch True 5 $jobs 0 int int" python

# Python alone: a required option that is missing, and a value of the
# wrong type, are refused with status 2 (argparse's usage error).
for arguments in "--build b --runs 1" "--scratch s --build b --runs x" "--scratch s --runs 1"; do
  # shellcheck disable=SC2086
  if python3 -c '
import sys
sys.path.insert(0, sys.argv[1] + "/bench")
sys.argv = [sys.argv[0]] + sys.argv[2:]
import bench_common
bench_common.parse_args(runs=int)
' "$root" $arguments 2>/dev/null; then
    echo "FAIL python accepted: $arguments" >&2
    failures=$((failures + 1))
  elif [ $? -ne 2 ]; then
    echo "FAIL python refused $arguments without status 2" >&2
    failures=$((failures + 1))
  fi
done
if ! python3 -c '
import sys
sys.path.insert(0, sys.argv[1] + "/bench")
sys.argv = [sys.argv[0], "--scratch", "s", "--build", "b"]
import bench_common
a = bench_common.parse_args(runs=5, ranks="2,4")
assert (a.runs, a.ranks) == (5, "2,4"), a
' "$root"; then
  echo "FAIL python defaults" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures cases failed" >&2; exit 1; }
echo "all cases passed"
