"""Runner behind jobs_bench.sh: the tool with -j N, and with no -j at all
(one thread per processor), against itself with -j 1 on the same trees,
in rounds of rotating order, with medians; for
context, in the same rounds, hashdeep (SHA-256, N threads) and b3sum
(BLAKE3, its default threads) where installed. Also the peak resident
memory of -j N on the 2 GiB file.

Trees (seeded, shared with run_bench.py and kept under the scratch dir):
  a: about 1 GiB in 200 files of 1 to 10 MiB
  b: 50,000 files of 0 to 16 KiB in 30 directories
  c: one file of 2 GiB
  e: 50,000 empty files in 30 directories
"""
import os
import shlex
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import run_bench  # noqa: E402

RECIPES = dict(run_bench.tree_recipes(), e="50000 empty files in 30 directories")
# Speed-up targets at 14 threads, scaled by (cores - 1) / 14 on smaller machines.
TARGETS = {"a": 11.0, "b": 9.0, "c": 11.0, "e": 6.0}


def ensure_empty_tree(scratch):
    path = os.path.join(scratch, "tree_e")
    stamp = os.path.join(scratch, "tree_e.stamp")
    recipe = RECIPES["e"]
    if os.path.isdir(path) and os.path.exists(stamp) and open(stamp).read() == recipe:
        return path
    shutil.rmtree(path, ignore_errors=True)
    for d in range(30):
        os.makedirs(os.path.join(path, f"dir{d:02d}"))
    for i in range(50000):
        open(os.path.join(path, f"dir{i % 30:02d}", f"f{i:05d}"), "wb").close()
    with open(stamp, "w") as f:
        f.write(recipe)
    return path


def write_listing(scratch, name, path):
    """Writes the files of the tree at `path` (relative, sorted, one a line)
    to a list under `scratch` and returns the list's path."""
    listing = os.path.join(scratch, f"tree_{name}.list")
    with open(listing, "w") as f:
        f.write("\n".join(file_list(path)) + "\n")
    return listing


def peer_commands(listing, jobs):
    """The other tools a user might time ours against, each where installed,
    as {name: (command, status)} to run in the tree: hashdeep computing
    SHA-256 alone on `jobs` threads, and b3sum (BLAKE3, on its own default
    threads) over the files named in `listing`, since it does not recurse."""
    peers = {}
    if shutil.which("hashdeep"):
        peers["hashdeep"] = (["hashdeep", "-j", str(jobs), "-c", "sha256", "-r", "."], 0)
    if shutil.which("b3sum"):
        command = f"tr '\\n' '\\0' < {shlex.quote(listing)} | xargs -0 b3sum"
        peers["b3sum"] = (["bash", "-c", command], 0)
    return peers


def ensure(scratch, name):
    if name == "e":
        return ensure_empty_tree(scratch)
    return run_bench.ensure_tree(scratch, name)


def file_list(path):
    names = []
    for root, _, files in os.walk(path):
        names.extend(os.path.relpath(os.path.join(root, f), path) for f in files
                     if f != "payload.json")
    return sorted(names)


def main():
    args = bench_common.parse_args(runs=int, trees=str, jobs=int)
    payload = os.path.join(args.build, "tools", "payload", "payload")
    cores = os.cpu_count()
    scale = min(1.0, (cores - 1) / 14)
    print(f"{cores} cores; payload -j {args.jobs} against payload -j 1; "
          f"targets scaled by {scale:.2f}")
    for name in args.trees.split(","):
        path = ensure(args.scratch, name)
        run_bench.warm(path)
        listing = write_listing(args.scratch, name, path)
        tools = {
            "j1": ([payload, "-j", "1"], 1),
            "jN": ([payload, "-j", str(args.jobs)], 1),
            "default": ([payload], 1),
        }
        tools.update(peer_commands(listing, args.jobs))
        names = list(tools)
        times = {n: [] for n in names}
        run_bench.remove_manifest(path)
        # One manifest of each kind, to see that they are the same bytes.
        for i in range(args.runs):
            order = names[i % len(names):] + names[:i % len(names)]
            for n in order:
                command, status = tools[n]
                wall, _ = run_bench.timed(command, path, status)
                times[n].append(wall)
                if n in ("j1", "jN", "default") and i == 0:
                    os.replace(os.path.join(path, "payload.json"),
                               os.path.join(args.scratch, f"manifest_{name}_{n}.json"))
                run_bench.remove_manifest(path)
        manifests = [open(os.path.join(args.scratch, f"manifest_{name}_{n}.json"), "rb").read()
                     for n in ("j1", "jN", "default")]
        same = manifests[0] == manifests[1] == manifests[2]
        med = {n: statistics.median(t) for n, t in times.items()}
        speedup = med["j1"] / med["jN"]
        target = TARGETS[name] * scale
        verdict = "ok" if speedup >= target else "MISSED"
        print(f"tree {name} ({RECIPES[name]}), median of {args.runs}: "
              + ", ".join(f"{n} {med[n]:.3f} s" for n in names))
        print(f"  -j {args.jobs} speed-up over -j 1: {speedup:.2f}x (target >= {target:.1f}x: "
              f"{verdict}); manifests {'identical' if same else 'DIFFER'}")
        print(f"  no -j ({cores} cores) speed-up over -j 1: {med['j1'] / med['default']:.2f}x")
        for n in names[3:]:
            print(f"  {n} / payload -j {args.jobs}: {med[n] / med['jN']:.2f}x")
        if name == "c":
            done = subprocess.run(["/usr/bin/time", "-f", "%M", payload, "-j", str(args.jobs)],
                                  cwd=path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            run_bench.remove_manifest(path)
            rss = int(done.stderr.decode().strip().splitlines()[-1])
            limit = 32 + 8 * args.jobs
            verdict = "ok" if rss / 1024 <= limit else "MISSED"
            print(f"  peak resident memory at -j {args.jobs}: {rss / 1024:.1f} MiB "
                  f"(limit {limit} MiB: {verdict})")


if __name__ == "__main__":
    main()
