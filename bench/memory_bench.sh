#!/usr/bin/env bash
# Peak memory and time of a run and of a check on trees of 1 and 10 million
# empty files (1,000 a directory) and on one directory of 2 million, at
# -j 1 and -j 14, against a reference build when given; see memory_bench.py.
# The trees are made once, in a few minutes, under the data directory and
# kept; remove them with rm -rf on it.
#
# Usage: bench/memory_bench.sh [--data DIR] [--build DIR] [--reference FILE]
#                              [--runs N] [--trees 1m,10m,wide] [--jobs 1,14]
#   --data       where the trees are (default /tmp/payload_memory_bench)
#   --build      a Release build directory (default build/release); the tool
#                is built there if missing
#   --reference  another build of the tool to measure beside it
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/common.sh"
build="$here/build/release"
passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --reference) passed+=(--reference "$(realpath "$2")"); shift 2 ;;
    *) passed+=("$1"); shift ;;
  esac
done
bench_build "$here" "$build" payload:tools/payload/payload
exec python3 "$here/bench/memory_bench.py" --binary "$(realpath "$build/tools/payload/payload")" \
  "${passed[@]}"
