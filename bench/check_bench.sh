#!/usr/bin/env bash
# Times `payload --check` against a run of `payload` on the same tree, pair
# by pair in the same session, and prints the ratio of their medians (the
# target: a check costs at most 1.05 times a run). Trees are the seeded ones
# of run_bench.py, made once under the scratch directory and kept:
#   a: about 1 GiB in 200 files of 1 to 10 MiB (a few large files)
#   b: 50,000 files of 0 to 16 KiB in 30 directories (per-file cost)
# Before timing, the page cache is warmed and the check is required to find
# the tree matching (status 0), so a broken check cannot look fast.
#
# Usage: bench/check_bench.sh [--scratch DIR] [--build DIR] [--binary FILE]
#                             [--runs N] [--trees a,b]
#   --scratch   where the trees are (default /tmp/payload_check_bench)
#   --build     a Release build directory (default build/release); the tool
#               is built there if missing
#   --binary    the tool to time instead of the one in the build directory
#   --runs      pairs per tree (default 7)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option scratch /tmp/payload_check_bench
bench_option build "$here/build/release"
bench_option binary ""
bench_option runs 7
bench_option trees a,b
bench_parse_args "$@"

if [ -z "$binary" ]; then
  binary="$build/tools/payload/payload"
  [ -x "$binary" ] || bench_build "$here" "$build" payload:tools/payload/payload
fi

# The tool runs in the tree's directory: name it absolutely.
binary=$(realpath "$binary")

exec python3 - "$here/bench" "$scratch" "$binary" "$runs" "$trees" <<'EOF'
import os
import statistics
import subprocess
import sys
import time

bench_dir, scratch, binary, runs, trees = sys.argv[1:]
sys.path.insert(0, bench_dir)
import run_bench  # the seeded trees and the cache warming

def timed(arguments, cwd, expect_status):
    start = time.perf_counter()
    done = subprocess.run([binary] + arguments, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != expect_status:
        sys.exit(f"{binary} {' '.join(arguments)} in {cwd} ended with {done.returncode}:\n"
                 f"{done.stdout.decode(errors='replace')[-2000:]}"
                 f"{done.stderr.decode(errors='replace')[-2000:]}")
    return elapsed

os.makedirs(scratch, exist_ok=True)
print(f"check against run, {runs} pairs per tree, {binary}")
for name in trees.split(","):
    path = run_bench.ensure_tree(scratch, name)
    run_bench.warm(path)
    timed([], path, 1)           # a manifest to check against
    timed(["--check"], path, 0)  # the check finds the tree matching
    run_times, check_times = [], []
    for i in range(int(runs)):
        # Alternate which goes first, so neither always meets a warmer cache.
        if i % 2 == 0:
            run_times.append(timed([], path, 1))
            check_times.append(timed(["--check"], path, 0))
        else:
            check_times.append(timed(["--check"], path, 0))
            run_times.append(timed([], path, 1))
    run_median = statistics.median(run_times)
    check_median = statistics.median(check_times)
    pair_ratio = statistics.median(c / r for c, r in zip(check_times, run_times))
    print(f"tree {name} ({run_bench.tree_recipes()[name]}): run {run_median:.3f} s, "
          f"check {check_median:.3f} s, check/run {check_median / run_median:.3f} "
          f"(median of pair ratios {pair_ratio:.3f}; target <= 1.05)")
EOF
