#!/usr/bin/env bash
# Times the tool beside rhash and b3sum on one 2 GiB file, 1 GiB in 200
# files and 50,000 small files, on one thread and on fourteen, as ratios
# of medians of paired, interleaved runs; with --baseline, another build of
# the tool in the same rounds.
#
# Usage: bench/peers_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                             [--cases a,b] [--baseline PAYLOAD]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_bench
bench_option build "$here/build/release"
bench_option runs 7
bench_option cases big-j1,big-j14,files-j1,files-j14,small-j1
bench_option baseline ""
bench_parse_args "$@"

bench_install rhash:rhash b3sum:b3sum
bench_build "$here" "$build" payload:tools/payload/payload

bench_exec_python "$here/bench/peers_bench.py"
