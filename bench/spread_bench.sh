#!/usr/bin/env bash
# payload-mpi with every rank listing directories, against payload on this
# machine, as whole jobs with Open MPI's default transports, ranks bound to
# cores: 1M and 10M empty files and 16 GiB hashed; rank 0's processor time
# per file and every rank's share; 64 ranks oversubscribed. See
# spread_bench.py. The trees of empty files are made once under --data (a
# few minutes for 10M); remove them with rm -rf on it. "check" in --trees
# times the check of 1M files against the run at the same ranks.
#
# Usage: bench/spread_bench.sh [--data DIR] [--scratch DIR] [--build DIR]
#                              [--runs N] [--runs10m N] [--trees 1m,10m,16g,check]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option data /tmp/payload_spread_bench
bench_option scratch /tmp/payload_bench
bench_option build "$here/build/release"
bench_option runs 5
bench_option runs10m 3
bench_option trees 1m,10m,16g,check
bench_parse_args "$@"

bench_install /usr/bin/time:time mpirun:openmpi-bin mpicxx:libopenmpi-dev
bench_build "$here" "$build" payload:tools/payload/payload payload-mpi:tools/payload-mpi/payload-mpi

bench_exec_python "$here/bench/spread_bench.py"
