"""Runner behind reading_bench.sh. Trees a (1 GiB in 200 files), b (50,000
files of 0-16 KiB) and c (one 2 GiB file) are run_bench.py's, made with its
recipes and seeds; the others are made here. Each pair of commands runs
alternately, the first of the pair changing every run, and the ratio is of
the medians."""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import run_bench  # noqa: E402

KiB = 1 << 10
MiB = 1 << 20
TiB = 1 << 40
SPARSE_OFFSET = 333 * 10**9 + 12345
RECIPE_VERSION = 1


def ensure(scratch, name, recipe, make):
    path = os.path.join(scratch, name)
    stamp = path + ".stamp"
    if os.path.isdir(path) and os.path.exists(stamp) and open(stamp).read() == recipe:
        return path
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    print(f"making {name} ({recipe})", file=sys.stderr)
    make(path)
    with open(stamp, "w") as f:
        f.write(recipe)
    return path


def warm_chain(path):
    d = path
    while True:
        with open(os.path.join(d, "f"), "rb") as f:
            f.read()
        d = os.path.join(d, "d")
        if not os.path.isdir(d):
            return


def make_chain(path):
    data = os.urandom(KiB)
    d = path
    for level in range(2001):
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(data)
        if level < 2000:
            d = os.path.join(d, "d")
            os.mkdir(d)


def make_flat(path):
    data = os.urandom(KiB)
    for i in range(2001):
        with open(os.path.join(path, f"f{i:04d}"), "wb") as f:
            f.write(data)


def make_empty(path):
    for d in range(30):
        os.makedirs(os.path.join(path, f"dir{d:02d}"))
    for i in range(50000):
        open(os.path.join(path, f"dir{i % 30:02d}", f"f{i:05d}"), "wb").close()


def sparse_data():
    import random
    return random.Random(f"{run_bench.SEED}-sparse").randbytes(MiB)


def make_sparse(path):
    with open(os.path.join(path, "sparse.bin"), "wb") as f:
        f.truncate(TiB)
        f.seek(SPARSE_OFFSET)
        f.write(sparse_data())


def make_dense(path):
    with open(os.path.join(path, "dense.bin"), "wb") as f:
        f.write(sparse_data())


def run_tree(scratch, name):
    """run_bench's tree under our scratch directory."""
    return ensure(scratch, f"tree_{name}",
                  f"{RECIPE_VERSION} {run_bench.SEED} {run_bench.tree_recipes()[name]}",
                  lambda p: run_bench.make_tree(name, p))


def pinned(cpu, command):
    return ["taskset", "-c", str(cpu)] + command


def pair(first, second, runs):
    """Times the two (command, cwd, status) alternately; medians."""
    times = ([], [])
    for i in range(runs):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        for k in order:
            command, cwd, status = (first, second)[k]
            wall, _ = run_bench.timed(command, cwd, status)
            times[k].append(wall)
            run_bench.remove_manifest(cwd)
    return statistics.median(times[0]), statistics.median(times[1])


def report(label, ours, reference, ref_name, target):
    ratio = ours / reference
    verdict = "ok" if ratio <= target else "MISSED"
    print(f"{label}: payload {ours:.4f} s, {ref_name} {reference:.4f} s, "
          f"ratio {ratio:.3f}x (target <= {target}x: {verdict})", flush=True)


def main():
    args = bench_common.parse_args(runs=int, cpu=int, cases=str, syscalls=0)
    payload = os.path.join(args.build, "tools", "payload", "payload")
    os.makedirs(args.scratch, exist_ok=True)
    tool = pinned(args.cpu, [payload])
    rhash = pinned(args.cpu, run_bench.RHASH)
    print(f"one core (cpu {args.cpu}) for every timed command; median of {args.runs} "
          f"paired, interleaved runs; warm page cache", flush=True)
    cases = args.cases.split(",")
    if "chain" in cases:
        chain = ensure(args.scratch, "chain", f"{RECIPE_VERSION} 2000 deep, 1 KiB a level",
                       make_chain)
        flat = ensure(args.scratch, "flat", f"{RECIPE_VERSION} 2001 files of 1 KiB", make_flat)
        sys.setrecursionlimit(10000)
        warm_chain(chain)
        run_bench.warm(flat)
        ours, ref = pair((tool, chain, 1), (tool, flat, 1), args.runs)
        report("2000-deep chain against the same files flat", ours, ref, "flat", 1.5)
    against_rhash = [("small", lambda: run_tree(args.scratch, "b"),
                      "50,000 files of 0-16 KiB", 0.70),
                     ("empty", lambda: ensure(args.scratch, "empty",
                                              f"{RECIPE_VERSION} 50000 empty files", make_empty),
                      "50,000 empty files", 0.65),
                     ("a", lambda: run_tree(args.scratch, "a"), "1 GiB in 200 files", 0.80),
                     ("c", lambda: run_tree(args.scratch, "c"), "one 2 GiB file", 0.83)]
    for case, make, label, target in against_rhash:
        if case not in cases:
            continue
        path = make()
        run_bench.warm(path)
        ours, ref = pair((tool, path, 1), (rhash, path, 0), args.runs)
        report(label + " against rhash", ours, ref, "rhash", target)
        if case == "small" and args.syscalls:
            counts, per_file = run_bench.syscalls_per_file(payload, path, 50000)
            top = ", ".join(f"{k} {v}" for k, v in
                            sorted(counts.items(), key=lambda kv: -kv[1])[:10])
            print(f"  system calls per file (strace -c -f): {per_file:.2f} ({top})", flush=True)
    if "sparse" in cases:
        sparse = ensure(args.scratch, "sparse", f"{RECIPE_VERSION} 1 TiB, 1 MiB at {SPARSE_OFFSET}",
                        make_sparse)
        dense = ensure(args.scratch, "dense", f"{RECIPE_VERSION} the same 1 MiB", make_dense)
        ours, ref = pair((tool, sparse, 1), (tool, dense, 1), args.runs)
        report("1 TiB sparse file holding 1 MiB against the 1 MiB file", ours, ref, "dense", 3.0)


if __name__ == "__main__":
    main()
