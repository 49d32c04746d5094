"""Runner behind memory_bench.sh: peak memory (peak RSS, from wait4) and
wall time of a run and of a check, at -j 1 and -j 14, on trees of empty
files, for the tool and, when given, a reference build of it; and the
check's time against the run's. Pairs are interleaved (run, check, and the
reference's, in turn) and medians are given.

Trees, made once under the data directory and kept (each with a stamp that
names its recipe; a changed recipe makes it anew):
  1m:    1,000,000 empty files, 1,000 a directory
  10m:   10,000,000 empty files, 1,000 a directory (some minutes to make,
         10 million inodes)
  wide:  2,000,000 empty files in one directory
Remove them with: rm -rf DATA_DIR (default /tmp/payload_memory_bench).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

RECIPES = {
    "1m": (1_000_000, 1000),
    "10m": (10_000_000, 1000),
    "wide": (2_000_000, 2_000_000),
}


def make_tree(name, path):
    files, per_dir = RECIPES[name]
    stamp = os.path.join(path, ".stamp")
    recipe = f"{files} empty files, {per_dir} a directory\n"
    if os.path.exists(stamp) and open(stamp).read() == recipe:
        return
    if os.path.exists(path):
        subprocess.run(["rm", "-rf", path], check=True)
    os.makedirs(path)
    started = time.monotonic()
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    for d in range((files + per_dir - 1) // per_dir):
        dir_path = os.path.join(path, f"d{d:05d}") if per_dir < files else path
        if per_dir < files:
            os.mkdir(dir_path)
        for f in range(min(per_dir, files - d * per_dir)):
            os.close(os.open(os.path.join(dir_path, f"f{f:07d}"), flags, 0o644))
    with open(stamp, "w") as out:
        out.write(recipe)
    print(f"made {name} in {time.monotonic() - started:.0f} s", file=sys.stderr)


def measure(binary, tree, manifest, arguments):
    """Runs the tool in `tree`; returns (status, seconds, peak RSS in MiB)."""
    started = time.monotonic()
    process = subprocess.Popen([binary] + arguments + ["-m", manifest], cwd=tree,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - started
    process.stderr.read()
    return os.waitstatus_to_exitcode(status), seconds, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="/tmp/payload_memory_bench")
    parser.add_argument("--binary", required=True)
    parser.add_argument("--reference", default="")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--trees", default="1m,wide")
    parser.add_argument("--jobs", default="1,14")
    args = parser.parse_args()
    tools = [("tool", args.binary)] + ([("reference", args.reference)] if args.reference else [])
    print(f"cores: {os.cpu_count()}; medians of {args.runs}; peak RSS from wait4")
    for name in args.trees.split(","):
        tree = os.path.join(args.data, name)
        make_tree(name, tree)
        manifest = os.path.join(args.data, f"{name}.json")
        for jobs in args.jobs.split(","):
            samples = {(tool, kind): [] for tool, _ in tools for kind in ("run", "check")}
            for _ in range(args.runs):
                for tool, binary in tools:
                    status, seconds, rss = measure(binary, tree, manifest, ["-j", jobs])
                    assert status == 1, f"{tool} run ended with {status}"
                    samples[(tool, "run")].append((seconds, rss))
                    status, seconds, rss = measure(binary, tree, manifest,
                                                   ["--check", "-q", "-j", jobs])
                    assert status == 0, f"{tool} check ended with {status}"
                    samples[(tool, "check")].append((seconds, rss))
            for tool, _ in tools:
                run = samples[(tool, "run")]
                check = samples[(tool, "check")]
                run_s = statistics.median(s for s, _ in run)
                check_s = statistics.median(s for s, _ in check)
                print(f"{name} -j {jobs} {tool}: run {run_s:.2f} s "
                      f"{statistics.median(r for _, r in run):.0f} MiB, "
                      f"check {check_s:.2f} s {statistics.median(r for _, r in check):.0f} MiB, "
                      f"check/run {check_s / run_s:.2f}")


if __name__ == "__main__":
    main()
