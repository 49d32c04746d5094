"""Runner behind walk_bench.sh: the walk on N threads against itself on
one, on trees that stress the walk rather than the hashing, with rhash for
the one-thread figures; every command of a tree timed in the same rounds,
the order rotating each round, and every figure a ratio of medians. Also
the peak resident memory on the million files, on one thread and on N.

Trees (seeded where they hold data; made once under the scratch dir and
kept, with a stamp naming the recipe):
  million: 1,000,000 empty files in 1,000 directories
  small:   50,000 files of 0 to 16 KiB in 30 directories (run_bench's b)
  empty:   50,000 empty files in 30 directories (jobs_bench's e)
  big:     about 1 GiB in 200 files of 1 to 10 MiB (run_bench's a)
  huge:    one file of 2 GiB (run_bench's c)
  chain:   2000 nested directories with one 1 KiB file each, and the same
           2001 files flat in one directory (reading_bench's)
"""
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import jobs_bench  # noqa: E402
import reading_bench  # noqa: E402
import run_bench  # noqa: E402

TREES = ["million", "small", "empty", "big", "huge", "chain"]
RECIPE_VERSION = 1
# Targets at 14 threads on 15 cores; the speed-ups are scaled by
# (cores - 1) / 14 on smaller machines.
SPEEDUP_TARGETS = {"million": 8.0, "small": 9.0, "empty": 6.0, "big": 11.0, "huge": 11.0}
RHASH_TARGETS = {"million": 1.0, "small": 0.90, "empty": 0.90}
CHAIN_TARGET = 1.5
RSS_TARGET_MIB = 200


def make_million(path):
    for d in range(1000):
        directory = os.path.join(path, f"d{d:03d}")
        os.mkdir(directory)
        for i in range(1000):
            os.close(os.open(os.path.join(directory, f"f{i:03d}"), os.O_WRONLY | os.O_CREAT, 0o644))


def ensure(scratch, name):
    """The tree's directories (two for the chain: chain and flat)."""
    if name == "million":
        return [reading_bench.ensure(scratch, "tree_million",
                                     f"{RECIPE_VERSION} 1000000 empty files in 1000 directories",
                                     make_million)]
    if name == "small":
        return [run_bench.ensure_tree(scratch, "b")]
    if name == "empty":
        return [jobs_bench.ensure_empty_tree(scratch)]
    if name == "big":
        return [run_bench.ensure_tree(scratch, "a")]
    if name == "huge":
        return [run_bench.ensure_tree(scratch, "c")]
    chain = reading_bench.ensure(scratch, "chain", f"{reading_bench.RECIPE_VERSION} 2000 deep, "
                                 "1 KiB a level", reading_bench.make_chain)
    flat = reading_bench.ensure(scratch, "flat", f"{reading_bench.RECIPE_VERSION} 2001 files "
                                "of 1 KiB", reading_bench.make_flat)
    return [chain, flat]


def warm(path):
    # Reads every file and so lists every directory: the walk's metadata is
    # cached too. The chain is deeper than os.walk likes.
    if os.path.basename(path) == "chain":
        reading_bench.warm_chain(path)
    else:
        run_bench.warm(path)


def rounds(commands, runs):
    """Times every (command, cwd, status) of `commands` (a dict) `runs`
    times, the order rotating each round; the tool's manifest is removed
    after each run. Returns the medians and, per command, the manifest of
    its first run when it wrote one."""
    names = list(commands)
    times = {n: [] for n in names}
    manifests = {}
    for i in range(runs):
        order = names[i % len(names):] + names[:i % len(names)]
        for n in order:
            command, cwd, status = commands[n]
            run_bench.remove_manifest(cwd)
            wall, _ = run_bench.timed(command, cwd, status)
            times[n].append(wall)
            manifest = os.path.join(cwd, "payload.json")
            if i == 0 and os.path.exists(manifest):
                with open(manifest, "rb") as f:
                    manifests[n] = f.read()
            run_bench.remove_manifest(cwd)
    return {n: statistics.median(t) for n, t in times.items()}, manifests


def peak_rss_mib(command, cwd):
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run_bench.remove_manifest(cwd)
    if done.returncode != 1:
        sys.exit(f"{command} ended with {done.returncode}: {done.stderr.decode(errors='replace')}")
    return int(done.stderr.decode().strip().splitlines()[-1]) / 1024


def verdict(ok):
    return "ok" if ok else "MISSED"


def cpu_ticks():
    """The machine's (busy, stolen) processor ticks so far, from /proc/stat:
    on a virtual machine the host may take processors from it, which a
    figure of many threads feels more than one of one thread."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    user, nice, system = fields[0], fields[1], fields[2]
    steal = fields[7] if len(fields) > 7 else 0
    return user + nice + system, steal


def main():
    args = bench_common.parse_args(runs=int, trees=str, jobs=int)
    payload = os.path.join(args.build, "tools", "payload", "payload")
    os.makedirs(args.scratch, exist_ok=True)
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    scale = min(1.0, (usable - 1) / 14)
    j1 = [payload, "-j", "1"]
    jn = [payload, "-j", str(args.jobs)]
    rhash = run_bench.RHASH
    print(f"{cores} cores, {usable} usable by this process; payload -j {args.jobs} against "
          f"-j 1, rhash on one thread; median of {args.runs} rounds, order rotating; warm "
          f"page cache; speed-up targets scaled by {scale:.2f}", flush=True)
    table = []  # (figure, ratio, target text, verdict)
    for name in args.trees.split(","):
        if name not in TREES:
            sys.exit(f"unknown tree {name}; known: {','.join(TREES)}")
        paths = ensure(args.scratch, name)
        for path in paths:
            warm(path)
        commands = {}
        for path in paths:
            label = os.path.basename(path) if name == "chain" else name
            commands[f"{label} -j 1"] = (j1, path, 1)
            commands[f"{label} -j {args.jobs}"] = (jn, path, 1)
        if name in RHASH_TARGETS:
            commands[f"{name} rhash"] = (rhash, paths[0], 0)
        before = cpu_ticks()
        med, manifests = rounds(commands, args.runs)
        after = cpu_ticks()
        stolen = ""
        if before is not None and after is not None and after[0] > before[0]:
            share = 100 * (after[1] - before[1]) / (after[0] - before[0])
            stolen = f"; the host took {share:.0f}% as much processor time as the runs had"
        print(f"tree {name}: " + ", ".join(f"{n} {t:.3f} s" for n, t in med.items()) + stolen,
              flush=True)
        for path in paths:
            label = os.path.basename(path) if name == "chain" else name
            one, many = f"{label} -j 1", f"{label} -j {args.jobs}"
            if manifests.get(one) != manifests.get(many):
                print(f"  manifests of {one} and {many} DIFFER", flush=True)
            speedup = med[one] / med[many]
            target = SPEEDUP_TARGETS.get(name)
            if target is None:
                table.append((f"{label}: -j {args.jobs} speed-up over -j 1", speedup, "", ""))
            else:
                table.append((f"{label}: -j {args.jobs} speed-up over -j 1", speedup,
                              f">= {target * scale:.1f}x", verdict(speedup >= target * scale)))
        if name in RHASH_TARGETS:
            ratio = med[f"{name} -j 1"] / med[f"{name} rhash"]
            target = RHASH_TARGETS[name]
            table.append((f"{name}: -j 1 / rhash", ratio, f"<= {target:.2f}x",
                          verdict(ratio <= target)))
        if name == "chain":
            ratio = med["chain -j 1"] / med["flat -j 1"]
            table.append(("chain / flat at -j 1", ratio, f"<= {CHAIN_TARGET}x",
                          verdict(ratio <= CHAIN_TARGET)))
        if name == "million":
            # As many runs of each, alternating, and their medians.
            rss = {1: [], args.jobs: []}
            for i in range(args.runs):
                for jobs, command in ((1, j1), (args.jobs, jn))[::1 if i % 2 == 0 else -1]:
                    rss[jobs].append(peak_rss_mib(command, paths[0]))
            for jobs, values in rss.items():
                peak = statistics.median(values)
                table.append((f"million: peak RSS at -j {jobs} (MiB)", peak,
                              f"<= {RSS_TARGET_MIB}", verdict(peak <= RSS_TARGET_MIB)))
    width = max(len(row[0]) for row in table) if table else 0
    print(f"\n{'figure':<{width}}  {'value':>8}  target")
    for figure, value, target, judged in table:
        print(f"{figure:<{width}}  {value:8.2f}  {target} {judged}".rstrip())


if __name__ == "__main__":
    main()
