#!/usr/bin/env bash
# payload-mpi against payload on this machine: 4 ranks of one thread
# against one thread, 2 ranks of 7 threads against 14 threads, on the
# 1 GiB tree of 200 files and on 50,000 files of 0 to 16 KiB; and rank 0's
# share of the processor time as the ranks grow to 64 (oversubscribed:
# the trend, not the speed). Paired runs in rotating order, medians.
#
# Usage: bench/mpi_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                           [--ranks 2,4,8,16,32,64]
# Needs Open MPI and GNU time, installed from apt when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_bench
bench_option build "$here/build/release"
bench_option runs 5
bench_option ranks 2,4,8,16,32,64
bench_parse_args "$@"

bench_install /usr/bin/time:time mpirun:openmpi-bin mpicxx:libopenmpi-dev
bench_build "$here" "$build" payload:tools/payload/payload payload-mpi:tools/payload-mpi/payload-mpi

bench_exec_python "$here/bench/mpi_bench.py"
