#!/usr/bin/env bash
# The tool on N threads, and on its default of one a processor, against
# itself on one, on seeded trees, with hashdeep and b3sum for context;
# every figure a ratio of medians of paired runs in rotating order.
#
# Usage: bench/jobs_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                            [--trees a,b,c,e] [--jobs N]
#   --jobs  threads for the parallel runs (default: cores - 1, at most 14)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=/tmp/payload_bench
build="$here/build/release"
runs=5
trees=a,b,c,e
cores=$(nproc)
jobs=$(( cores > 15 ? 14 : cores - 1 ))
[ "$jobs" -ge 1 ] || jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --scratch) scratch=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

. "$here/bench/common.sh"
bench_install /usr/bin/time:time
bench_install hashdeep:hashdeep b3sum:b3sum || echo "timing without hashdeep and b3sum" >&2
bench_build "$here" "$build" payload:tools/payload/payload

build=$(cd "$build" && pwd)
exec python3 "$here/bench/jobs_bench.py" --scratch "$scratch" --build "$build" \
  --runs "$runs" --trees "$trees" --jobs "$jobs"
