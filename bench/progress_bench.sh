#!/usr/bin/env bash
# What the terminal status line costs a run. On a seeded tree of 50,000
# files of 0 to 16 KiB in 30 directories, it times pairs of runs of the
# built tool in the same session, both under script(1) so that both pay for
# the same pseudo-terminal: one with standard error on a regular file (no
# status line; the reference) and one with standard error on the terminal
# (the line drawn). The pairs alternate their order; the figure is the ratio
# of the medians. Then it runs bench/progress_bench for the line's cost per
# file against the tree hash of an 8 KiB file.
#
# Usage: bench/progress_bench.sh [--build DIR] [--scratch DIR] [--runs N]
#   --build    a Release build directory (default build/release); the tool
#              and the benchmark are built there when missing
#   --scratch  where the tree is made and kept (default /tmp/payload_progress_bench)
#   --runs     pairs of runs (default 15)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
bench_option build "$here/build/release"
bench_option scratch /tmp/payload_progress_bench
bench_option runs 15
bench_parse_args "$@"
command -v script >/dev/null || { echo "script(1) (bsdutils) is needed" >&2; exit 2; }
build=$(realpath -m "$build")  # the runs start in the tree

tool="$build/tools/payload/payload"
micro="$build/bench/progress_bench"
if [ ! -x "$tool" ] || [ ! -x "$micro" ]; then
  bench_build "$here" "$build" payload:tools/payload/payload progress_bench:bench/progress_bench
fi

exec python3 - "$tool" "$micro" "$scratch" "$runs" <<'EOF'
import os, random, resource, statistics, subprocess, sys, tempfile, time

tool, micro, scratch, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
tree = os.path.join(scratch, "tree")
done_marker = os.path.join(scratch, "tree.done")

if not os.path.exists(done_marker):
    print("making the tree (50,000 files in 30 directories) ...", file=sys.stderr)
    rng = random.Random(20261221)
    for d in range(30):
        os.makedirs(os.path.join(tree, "d%02d" % d), exist_ok=True)
    for i in range(50000):
        path = os.path.join(tree, "d%02d" % (i % 30), "f%05d" % i)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(0, 16384)))
    open(done_marker, "w").close()

env = dict(os.environ, SHELL="/bin/sh")
log = tempfile.NamedTemporaryFile(prefix="payload_progress_bench", delete=False).name

def run(on_terminal):
    # script(1) gives the tool a terminal on all three streams; the reference
    # sends standard error to a file, so only the status line differs.
    command = "'%s'" % tool if on_terminal else "'%s' 2>'%s'" % (tool, log)
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(["script", "-q", "-e", "-c", command, "/dev/null"],
                          cwd=tree, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seconds = time.perf_counter() - start
    now = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = now.ru_utime + now.ru_stime - used.ru_utime - used.ru_stime
    if done.returncode != 1:  # 1: the manifest was written in full
        sys.exit("the run failed (status %d): %r" % (done.returncode, done.stdout[-500:]))
    return seconds, cpu, done.stdout

run(True)  # warms the page cache
# Wall time and processor time (user + system, the tool's and script's) of
# each run; the processor time is the steadier figure on a busy machine.
plain = {"wall": [], "cpu": []}
drawn = {"wall": [], "cpu": []}
draws = []
for i in range(runs):
    order = (False, True) if i % 2 == 0 else (True, False)
    for on_terminal in order:
        seconds, cpu, shown = run(on_terminal)
        side = drawn if on_terminal else plain
        side["wall"].append(seconds)
        side["cpu"].append(cpu)
        if on_terminal:
            draws.append(shown.count(b" files, "))
os.unlink(log)

print("%d pairs of runs; the status line was drawn %d times per run (median)"
      % (runs, statistics.median(draws)))
for kind, label in (("wall", "wall time"), ("cpu", "processor time")):
    p, d = statistics.median(plain[kind]), statistics.median(drawn[kind])
    pairs = sorted(t / r for t, r in zip(drawn[kind], plain[kind]))
    print("%-15s reference %.3f s, with the line %.3f s: %.4fx of the medians "
          "(per pair: median %.4fx, %.4fx to %.4fx)"
          % (label, p, d, d / p, statistics.median(pairs), pairs[0], pairs[-1]))

out = subprocess.run([micro, "--benchmark_format=csv", "--benchmark_min_time=0.5"],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
times = {}
for line in out.splitlines():
    fields = line.split(",")
    if fields and fields[0].strip('"') in ("BM_StatusLinePerFile", "BM_TreeHashPerFile"):
        times[fields[0].strip('"')] = float(fields[2])  # real_time, ns
ratio = times["BM_StatusLinePerFile"] / times["BM_TreeHashPerFile"]
print("per file, line / tree hash of 8 KiB: %.2f %%  (%.1f ns against %.0f ns)"
      % (ratio * 100, times["BM_StatusLinePerFile"], times["BM_TreeHashPerFile"]))
EOF
