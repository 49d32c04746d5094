#!/usr/bin/env bash
# Times the built tool against the single-threaded SHA-256 tools a user
# would reach for instead (rhash, and sha256sum over a sorted file list) on
# seeded, reproducible trees, and measures its peak memory on a sparse 4 GiB
# file. Every figure is a ratio against a reference run in the same session.
#
# Usage: bench/run_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                           [--trees a,b,c] [--syscalls]
#   --scratch   where the trees are made and kept (default /tmp/payload_bench)
#   --build     a Release build directory (default build/release); built if
#               the tool is missing there
#   --runs      paired runs per tree (default 5)
#   --trees     which trees to time (default a,b,c)
#   --syscalls  also count the system calls per file on tree b (strace)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_bench
bench_option build "$here/build/release"
bench_option runs 5
bench_option trees a,b,c
bench_flag syscalls
bench_parse_args "$@"

tools=(rhash:rhash /usr/bin/time:time)
[ "$syscalls" -eq 0 ] || tools+=(strace:strace)
bench_install "${tools[@]}"
bench_build "$here" "$build" payload:tools/payload/payload tree_hash_bench:bench/tree_hash_bench

bench_exec_python "$here/bench/run_bench.py"
