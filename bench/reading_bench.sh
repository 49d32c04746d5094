#!/usr/bin/env bash
# Times the reading engine of the built tool, on one core, against
# references run in the same session, paired and interleaved, medians:
#   - a chain of 2000 nested directories with one 1 KiB file per level
#     against the same 2001 files in one directory (target <= 1.5x);
#   - against `rhash --sha256 -r .` on the same tree (also on that core):
#     50,000 files of 0-16 KiB (<= 0.70x), 50,000 empty files (<= 0.65x),
#     1 GiB in 200 files (<= 0.80x), one 2 GiB file (<= 0.83x);
#   - a 1 TiB sparse file holding 1 MiB at an odd offset against a 1 MiB
#     file of the same data (<= 3x);
#   - with --syscalls, `strace -c -f` of a run on the 50,000 small files:
#     the system calls per file.
#
# Usage: bench/reading_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                               [--cpu N] [--cases a,b,...] [--syscalls]
#   --scratch  where the trees are made and kept
#              (default /tmp/payload_reading_bench)
#   --build    a Release build directory (default build/release)
#   --runs     paired runs per case (default 5)
#   --cpu      the core the timed commands are pinned to (default 2)
#   --cases    chain,small,empty,a,c,sparse (default all)
# Needs rhash (and strace for --syscalls), installed from apt when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_reading_bench
bench_option build "$here/build/release"
bench_option runs 5
bench_option cpu 2
bench_option cases chain,small,empty,a,c,sparse
bench_flag syscalls
bench_parse_args "$@"

tools=(rhash:rhash taskset:util-linux)
[ "$syscalls" -eq 0 ] || tools+=(strace:strace)
bench_install "${tools[@]}"
bench_build "$here" "$build" payload:tools/payload/payload

bench_exec_python "$here/bench/reading_bench.py"
