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
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_bench
bench_option build "$here/build/release"
bench_option runs 5
bench_option trees million,small,empty,big,huge,chain
bench_option jobs "$(bench_default_jobs)"
bench_parse_args "$@"

bench_install /usr/bin/time:time rhash:rhash
bench_build "$here" "$build" payload:tools/payload/payload

bench_exec_python "$here/bench/walk_bench.py"
