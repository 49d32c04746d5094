#!/usr/bin/env bash
# The chart of hashing speed: the tool at 1, 2, 4, 8 and 14 threads against
# rhash (SHA-256, one thread), hashdeep (SHA-256 alone, 14 threads) and
# b3sum (BLAKE3) on four seeded trees, every command of a tree timed in the
# same rounds in rotating order; medians, drawn as one SVG by gnuplot, with
# the figures beside it as a .tsv of the same name.
#
# Usage: bench/chart_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                             [--trees small,million,big,huge]
#                             [--threads 1,2,4,8,14] [--out FILE.svg]
#   --scratch  where the trees are made and kept (default /tmp/payload_bench)
#   --build    a Release build directory (default build/release)
#   --runs     rounds per tree (default 5)
#   --trees    which trees (default all four)
#   --threads  the tool's thread counts; hashdeep runs on the largest
#   --out      the chart (default doc/speed.svg)
# Installs rhash, hashdeep, b3sum and gnuplot-nox from apt when missing:
#   apt-get install rhash hashdeep b3sum gnuplot-nox
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_bench
bench_option build "$here/build/release"
bench_option runs 5
bench_option trees small,million,big,huge
bench_option threads 1,2,4,8,14
bench_option out "$here/doc/speed.svg"
bench_parse_args "$@"

bench_install rhash:rhash hashdeep:hashdeep b3sum:b3sum gnuplot:gnuplot-nox
bench_build "$here" "$build" payload:tools/payload/payload

bench_exec_python "$here/bench/chart_bench.py"
