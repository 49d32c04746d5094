#!/usr/bin/env bash
# The walk on N threads against itself on one, on seeded trees that stress
# the walk (a million empty files, 50,000 small and 50,000 empty files, a
# 2000-deep chain against the same files flat) and on large files; -j 1
# against `rhash --sha256 -r` on the many-file trees; the chain against
# flat; the peak memory on the million files. Paired runs in rotating
# order, every figure a ratio of medians, printed as a table.
#
# Usage: bench/walk_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                            [--trees million,small,empty,big,huge,chain]
#                            [--jobs N]
#   --scratch  where the trees are made and kept (default /tmp/payload_bench)
#   --build    a Release build directory (default build/release)
#   --runs     rounds per tree (default 5)
#   --trees    which trees (default all)
#   --jobs     threads for the parallel runs (default: cores - 1, at most 14)
# Needs rhash and GNU time, installed from apt when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=/tmp/payload_bench
build="$here/build/release"
runs=5
trees=million,small,empty,big,huge,chain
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
bench_install /usr/bin/time:time rhash:rhash
bench_build "$here" "$build" payload:tools/payload/payload

build=$(cd "$build" && pwd)
exec python3 "$here/bench/walk_bench.py" --scratch "$scratch" --build "$build" \
  --runs "$runs" --trees "$trees" --jobs "$jobs"
