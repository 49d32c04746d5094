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
scratch=/tmp/payload_bench
build="$here/build/release"
runs=5
ranks=2,4,8,16,32,64
while [ $# -gt 0 ]; do
  case "$1" in
    --scratch) scratch=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --ranks) ranks=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

. "$here/bench/common.sh"
bench_install /usr/bin/time:time mpirun:openmpi-bin mpicxx:libopenmpi-dev
bench_build "$here" "$build" payload:tools/payload/payload payload-mpi:tools/payload-mpi/payload-mpi

build=$(cd "$build" && pwd)
exec python3 "$here/bench/mpi_bench.py" --scratch "$scratch" --build "$build" \
  --runs "$runs" --ranks "$ranks"
