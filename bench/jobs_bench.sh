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
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_bench
bench_option build "$here/build/release"
bench_option runs 5
bench_option trees a,b,c,e
bench_option jobs "$(bench_default_jobs)"
bench_parse_args "$@"

bench_install /usr/bin/time:time
bench_install hashdeep:hashdeep b3sum:b3sum || echo "timing without hashdeep and b3sum" >&2
bench_build "$here" "$build" payload:tools/payload/payload

bench_exec_python "$here/bench/jobs_bench.py"
