"""Runner behind peers_bench.sh: the tool beside the hashing tools a user
would reach for, on run_bench's seeded trees, each pair timed in turns
(the order alternating within a round), page cache warm, medians of the
wall-clock times. With --baseline, another build of the tool runs in the
same rounds, so a change is judged against what it replaces.

Cases (tree, threads, peer):
  big-j1     one 2 GiB file, -j 1       rhash --sha256
  big-j14    one 2 GiB file, -j 14      b3sum --num-threads 14
  files-j1   1 GiB in 200 files, -j 1   rhash --sha256
  files-j14  1 GiB in 200 files, -j 14  14 single-threaded b3sum (xargs -P 14)
  small-j1   50,000 files of 0-16 KiB, -j 1  rhash --sha256
"""
import argparse
import os
import statistics
import sys

import run_bench

B3SUM_FILES = ("find . -type f ! -name payload.json -print0 | sort -z | "
               "xargs -0 -n 15 -P 14 b3sum --num-threads 1 >/dev/null")

CASES = {
    "big-j1": ("c", 1, run_bench.RHASH, 0.50),
    "big-j14": ("c", 14, ["b3sum", "--num-threads", "14", "big.bin"], 1.25),
    "files-j1": ("a", 1, run_bench.RHASH, 0.50),
    "files-j14": ("a", 14, ["bash", "-c", B3SUM_FILES], 1.0),
    "small-j1": ("b", 1, run_bench.RHASH, 0.70),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--baseline", default="")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    payload = os.path.join(args.build, "tools", "payload", "payload")
    print(f"load average before: {open('/proc/loadavg').read().split()[:3]}")
    for case in args.cases.split(","):
        tree, jobs, peer, target = CASES[case]
        path = run_bench.ensure_tree(args.scratch, tree)
        run_bench.warm(path)
        tools = {"payload": ([payload, "-j", str(jobs)], 1), "peer": (peer, 0)}
        if args.baseline:
            tools["baseline"] = ([args.baseline, "-j", str(jobs)], 1)
        names = list(tools)
        times = {n: [] for n in names}
        run_bench.remove_manifest(path)
        for i in range(args.runs):
            order = names[i % len(names):] + names[:i % len(names)]
            for n in order:
                command, status = tools[n]
                wall, _ = run_bench.timed(command, path, status)
                times[n].append(wall)
                run_bench.remove_manifest(path)
        med = {n: statistics.median(times[n]) for n in names}
        ratio = med["payload"] / med["peer"]
        verdict = "ok" if ratio <= target else "MISSED"
        line = (f"{case}: median of {args.runs}: payload {med['payload']:.3f} s, "
                f"peer {med['peer']:.3f} s, payload/peer {ratio:.3f}x "
                f"(target <= {target}x: {verdict})")
        if args.baseline:
            line += (f"; baseline {med['baseline']:.3f} s, "
                     f"payload/baseline {med['payload'] / med['baseline']:.3f}x")
        print(line, flush=True)
    print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    sys.exit(main())
