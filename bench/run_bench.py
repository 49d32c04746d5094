"""Runner behind run_bench.sh: makes the trees, warms the page cache, times
the tool and the reference tools pair by pair and prints ratios of medians.

Trees (seeded, so every session times the same bytes):
  a: about 1 GiB in 200 files of 1 to 10 MiB
  b: 50,000 files of 0 to 16 KiB in 30 directories
  c: one file of 2 GiB
Each is made once under the scratch directory and kept, with a stamp that
names its recipe; a changed recipe makes it anew.
"""
import json
import os
import random
import resource
import re
import shutil
import statistics
import subprocess
import sys
import time

import bench_common

MiB = 1 << 20
GiB = 1 << 30
RECIPE_VERSION = 1
SEED = 20251221
# The single-threaded SHA-256 tool every benchmark compares against.
RHASH = ["rhash", "--sha256", "-r", "."]


def tree_recipes():
    return {
        "a": "200 files of 1-10 MiB",
        "b": "50000 files of 0-16 KiB in 30 directories",
        "c": "one 2 GiB file",
    }


def make_tree(name, path):
    rng = random.Random(f"{SEED}-{name}")
    if name == "a":
        sizes = [rng.randint(1 * MiB, 10 * MiB) for _ in range(200)]
        scale = GiB / sum(sizes)
        for i, size in enumerate(sizes):
            size = max(1 * MiB, min(10 * MiB, int(size * scale)))
            write_random(os.path.join(path, f"file{i:03d}.bin"), size, rng)
    elif name == "b":
        for d in range(30):
            os.makedirs(os.path.join(path, f"dir{d:02d}"), exist_ok=True)
        for i in range(50000):
            size = rng.randint(0, 16 * 1024)
            write_random(os.path.join(path, f"dir{i % 30:02d}", f"f{i:05d}"), size, rng)
    elif name == "c":
        write_random(os.path.join(path, "big.bin"), 2 * GiB, rng)


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 64 * MiB)
            f.write(rng.randbytes(n))
            left -= n


def ensure_tree(scratch, name):
    path = os.path.join(scratch, f"tree_{name}")
    stamp = os.path.join(scratch, f"tree_{name}.stamp")
    recipe = f"{RECIPE_VERSION} {SEED} {tree_recipes()[name]}"
    if os.path.isdir(path) and os.path.exists(stamp) and open(stamp).read() == recipe:
        return path
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    print(f"making tree {name} ({tree_recipes()[name]}) in {path}", file=sys.stderr)
    make_tree(name, path)
    with open(stamp, "w") as f:
        f.write(recipe)
    return path


def tree_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            if f != "payload.json":
                total += os.path.getsize(os.path.join(root, f))
    return total


def warm(path):
    for root, _, files in os.walk(path):
        for f in files:
            with open(os.path.join(root, f), "rb") as handle:
                while handle.read(8 * MiB):
                    pass


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, cwd, expect_status=0):
    """Wall-clock and processor seconds (user + system, children included)."""
    cpu = child_cpu_seconds()
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != expect_status:
        sys.exit(f"{command} ended with {done.returncode}: {done.stderr.decode(errors='replace')}")
    return elapsed, child_cpu_seconds() - cpu


def remove_manifest(path):
    try:
        os.unlink(os.path.join(path, "payload.json"))
    except FileNotFoundError:
        pass


def time_tree(path, payload, runs):
    """Runs the three tools `runs` times each, the order rotating, and
    returns their times. The tool's manifest is removed after each of its
    runs, so that every tool sees the same files."""
    tools = {
        "payload": ([payload], 1),
        "rhash": (RHASH, 0),
        "sha256sum": (["bash", "-c",
                       "find . -type f -print0 | sort -z | xargs -0 sha256sum"], 0),
    }
    names = list(tools)
    times = {n: [] for n in names}
    cpu = {n: [] for n in names}
    remove_manifest(path)
    for i in range(runs):
        order = names[i % 3:] + names[:i % 3]
        for n in order:
            command, status = tools[n]
            wall, processor = timed(command, path, status)
            times[n].append(wall)
            cpu[n].append(processor)
            remove_manifest(path)
    return times, cpu


def in_memory_rate(build, scratch):
    bench = os.path.join(build, "bench", "tree_hash_bench")
    if not os.access(bench, os.X_OK):
        return None
    report = os.path.join(scratch, "tree_hash_bench.json")
    subprocess.run([bench, "--benchmark_filter=BM_OneShot", f"--benchmark_out={report}",
                    "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, check=True)
    with open(report) as f:
        benchmarks = json.load(f)["benchmarks"]
    medians = [b["bytes_per_second"] for b in benchmarks if b.get("aggregate_name") == "median"]
    if medians:
        return medians[0]
    return statistics.median(b["bytes_per_second"] for b in benchmarks)


def peak_rss_kib(payload, path):
    done = subprocess.run(["/usr/bin/time", "-f", "%M", payload], cwd=path,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 1:
        sys.exit(f"payload ended with {done.returncode}: {done.stderr.decode(errors='replace')}")
    return int(done.stderr.decode().strip().splitlines()[-1])


def syscalls_per_file(payload, path, files):
    remove_manifest(path)
    out = subprocess.run(["strace", "-c", "-f", "-o", "/dev/stderr", payload], cwd=path,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode()
    remove_manifest(path)
    counts = {}
    for line in out.splitlines():
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
        if m and m.group(2) != "total":
            counts[m.group(2)] = int(m.group(1))
    return counts, sum(counts.values()) / files


def main():
    args = bench_common.parse_args(runs=int, trees=str, syscalls=0)
    payload = os.path.join(args.build, "tools", "payload", "payload")
    os.makedirs(args.scratch, exist_ok=True)

    rate = in_memory_rate(args.build, args.scratch)
    if rate:
        print(f"in-memory one-shot SHA-256: {rate / MiB:.0f} MiB/s")
    targets = {"a": 0.95, "b": 1.0, "c": 0.95}
    for name in args.trees.split(","):
        path = ensure_tree(args.scratch, name)
        size = tree_bytes(path)
        warm(path)
        times, cpu = time_tree(path, payload, args.runs)
        med = {n: statistics.median(t) for n, t in times.items()}
        med_cpu = {n: statistics.median(t) for n, t in cpu.items()}
        print(f"tree {name} ({tree_recipes()[name]}, {size / MiB:.0f} MiB), "
              f"median of {args.runs}: payload {med['payload']:.3f} s, "
              f"rhash {med['rhash']:.3f} s, sha256sum {med['sha256sum']:.3f} s")
        verdict = "ok" if med["payload"] / med["rhash"] <= targets[name] else "MISSED"
        print(f"  payload/rhash     {med['payload'] / med['rhash']:.3f}x "
              f"(target <= {targets[name]}x: {verdict})")
        print(f"  payload/sha256sum {med['payload'] / med['sha256sum']:.3f}x")
        print(f"  processor time (user + system), payload/rhash "
              f"{med_cpu['payload'] / med_cpu['rhash']:.3f}x, payload/sha256sum "
              f"{med_cpu['payload'] / med_cpu['sha256sum']:.3f}x")
        if rate and name in ("a", "c"):
            ratio = size / med["payload"] / rate
            verdict = "ok" if ratio >= 0.9 else "MISSED"
            print(f"  payload rate / in-memory SHA-256 {ratio:.3f}x (target >= 0.9x: {verdict})")
        if args.syscalls and name == "b":
            counts, per_file = syscalls_per_file(payload, path, 50000)
            top = ", ".join(f"{k} {v}" for k, v in
                            sorted(counts.items(), key=lambda kv: -kv[1])[:8])
            print(f"  system calls per file: {per_file:.2f} ({top})")

    sparse = os.path.join(args.scratch, "sparse")
    os.makedirs(sparse, exist_ok=True)
    remove_manifest(sparse)
    with open(os.path.join(sparse, "big.bin"), "wb") as f:
        f.truncate(4 * GiB)
    rss = peak_rss_kib(payload, sparse)
    remove_manifest(sparse)
    verdict = "ok" if rss < 64 * 1024 else "MISSED"
    print(f"peak resident memory on a sparse 4 GiB file: {rss / 1024:.1f} MiB "
          f"(target < 64 MiB: {verdict})")


if __name__ == "__main__":
    main()
