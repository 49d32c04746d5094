"""Runner behind spread_bench.sh: payload-mpi, with every rank listing
directories, against payload on this machine, as whole jobs a user runs
(Open MPI's default transports, ranks bound to cores, -j 1 each), every
command of a tree timed in the same rounds, the order rotating each round,
every figure a ratio of medians. The manifests of every command of a tree
must be the same bytes.

Then each rank's processor time (its own getrusage, through GNU time) on
the largest tree at the most ranks, and a job of 64 ranks oversubscribed
on 1M files: the same bytes, and each rank's share.

The check ("check" in --trees), on 1M files against the manifest payload
wrote, kept outside the tree: payload-mpi --check at 8 and 14 ranks in
the same rounds as the run at those ranks and payload --check -j 14, and
rank 0's processor time per file in the check and in the run, each the
median of the rounds, the check's and the run's taken in turn.

Trees: 1M and 10M empty files, 1,000 a directory, made once under --data
(remove them with rm -rf on it); 16 GiB hashed, 16 links to the 1 GiB
tree of 200 files under --scratch.
"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import memory_bench  # noqa: E402
import run_bench  # noqa: E402
import walk_bench  # noqa: E402

LAUNCH = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "core",
          "--map-by", "core"]
# (tree, command, reference): at least (or, with "<=", at most) this ratio.
TARGETS = [
    ("10m", "np14", "j14", "<=", 1.5),
    ("10m", "np4", "j1", ">=", 3.3),
    ("1m", "np8", "j1", ">=", 3.5),
    ("16g", "np14", "j14", "<=", 1.5),
    ("16g", "np2", "j1", ">=", 1.7),
    ("16g", "np4", "j1", ">=", 3.3),
]
RANK_ZERO_SECONDS_PER_FILE = 0.3e-6
# The check at most this much slower than the run at the same ranks, and
# rank 0's processor time per file in it at most this much above the run's.
CHECK_OVER_RUN = 1.15
CHECK_RANK_ZERO_OVER_RUN = 1.2


def job(mpi, ranks, launch=LAUNCH):
    return launch + ["-np", str(ranks), mpi, "-j", "1"]


def sixteen_links(scratch):
    """16 links to the 1 GiB tree of 200 files: 16 GiB hashed, 1 GiB cached."""
    target = run_bench.ensure_tree(scratch, "a")
    path = os.path.join(scratch, "tree_16_links")
    os.makedirs(path, exist_ok=True)
    for i in range(16):
        link = os.path.join(path, f"l{i:02d}")
        if not os.path.islink(link):
            os.symlink(target, link)
    return path, target


def rank_cpu(mpi, tree, ranks, launch, arguments=()):
    """Each rank's processor seconds, from GNU time around it, and the
    manifest the job wrote in `tree` (None for a check, `arguments`)."""
    with tempfile.TemporaryDirectory() as out:
        wrapped = launch + ["-np", str(ranks), "sh", "-c",
                            f'exec /usr/bin/time -o "{out}/cpu.$OMPI_COMM_WORLD_RANK" '
                            f'-f "%U %S" "{mpi}" -j 1 "$@"', "sh", *arguments]
        run_bench.remove_manifest(tree)
        subprocess.run(wrapped, cwd=tree, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        manifest = None
        if not arguments:
            with open(os.path.join(tree, "payload.json"), "rb") as f:
                manifest = f.read()
        run_bench.remove_manifest(tree)
        cpu = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name)) as f:
                user, system = f.read().split()[-2:]
            cpu[int(name.split(".")[1])] = float(user) + float(system)
    return cpu, manifest


def print_shares(cpu):
    total = sum(cpu.values())
    shares = " ".join(f"{rank}:{100 * cpu[rank] / total:.1f}%" for rank in sorted(cpu))
    print(f"    {total:.2f} processor seconds; each rank's share: {shares}")


def check(args, payload, mpi):
    """The check of 1M files against the run at the same ranks; False when
    a target was missed."""
    tree = os.path.join(args.data, "1m")
    memory_bench.make_tree("1m", tree)
    manifest = os.path.join(args.scratch, "spread_check_1m.json")
    run_bench.remove_manifest(tree)
    subprocess.run([payload, "-j", "14", "-m", manifest], cwd=tree, stdout=subprocess.DEVNULL)
    checked = ["--check", "-q", "-m", manifest]
    commands = {"j14check": ([payload, "-j", "14"] + checked, tree, 0)}
    for ranks in (8, 14):
        commands[f"np{ranks}check"] = (job(mpi, ranks) + checked, tree, 0)
        commands[f"np{ranks}"] = (job(mpi, ranks), tree, 0)
    medians, _ = walk_bench.rounds(commands, args.runs)
    print(f"check of 1m ({args.runs} rounds; npN binds N of the {os.cpu_count()} cores, "
          f"j14check runs 14 threads): " +
          ", ".join(f"{n} {m:.2f} s" for n, m in medians.items()))
    failed = False
    for ranks in (8, 14):
        ratio = medians[f"np{ranks}check"] / medians[f"np{ranks}"]
        ok = ranks != 14 or ratio <= CHECK_OVER_RUN
        failed = failed or not ok
        target = f" (<= {CHECK_OVER_RUN}: {walk_bench.verdict(ok)})" if ranks == 14 else ""
        print(f"  np{ranks}check / np{ranks}: {ratio:.2f}x{target}")
    print(f"  np14check / j14check: {medians['np14check'] / medians['j14check']:.2f}x")
    # Rank 0's time per file, the check's and the run's in turn.
    files = memory_bench.RECIPES["1m"][0]
    for ranks in (8, 14):
        zero = {"check": [], "run": []}
        for _ in range(args.runs):
            zero["check"].append(rank_cpu(mpi, tree, ranks, LAUNCH, checked)[0][0] / files)
            zero["run"].append(rank_cpu(mpi, tree, ranks, LAUNCH)[0][0] / files)
        check_us, run_us = (1e6 * statistics.median(zero[k]) for k in ("check", "run"))
        ratio = check_us / run_us
        ok = ratio <= CHECK_RANK_ZERO_OVER_RUN
        failed = failed or not ok
        print(f"  rank 0's processor time per file, {ranks} ranks: check {check_us:.3f} us, "
              f"run {run_us:.3f} us: {ratio:.2f}x "
              f"(<= {CHECK_RANK_ZERO_OVER_RUN}: {walk_bench.verdict(ok)})")
    os.unlink(manifest)
    return not failed


def main():
    args = bench_common.parse_args(data="/tmp/payload_spread_bench", runs=5, runs10m=3,
                                   trees="1m,10m,16g,check")
    payload = os.path.join(args.build, "tools/payload/payload")
    mpi = os.path.join(args.build, "tools/payload-mpi/payload-mpi")
    os.makedirs(args.scratch, exist_ok=True)
    print(f"{os.cpu_count()} cores; medians; {' '.join(LAUNCH)}")
    trees = args.trees.split(",")
    failed = False
    if "check" in trees:
        failed = not check(args, payload, mpi)
        trees.remove("check")
    for name in trees:
        if name == "16g":
            tree, cached = sixteen_links(args.scratch)
            run_bench.warm(cached)
            commands = {"j1": [payload, "-j", "1"], "j14": [payload, "-j", "14"],
                        "np2": job(mpi, 2), "np4": job(mpi, 4), "np14": job(mpi, 14)}
        else:
            tree = os.path.join(args.data, name)
            memory_bench.make_tree(name, tree)
            commands = {"j14": [payload, "-j", "14"], "np4": job(mpi, 4),
                        "np8": job(mpi, 8), "np14": job(mpi, 14)}
            if name == "1m" or "j1" in [t[2] for t in TARGETS if t[0] == name]:
                commands["j1"] = [payload, "-j", "1"]
        # The job with nothing to walk: what starting and ending it costs.
        commands["start14"] = LAUNCH + ["-np", "14", mpi, "--version"]
        timed = {n: (c, tree, 0 if n.startswith(("np", "start")) else 1)
                 for n, c in commands.items()}
        runs = args.runs10m if name == "10m" else args.runs
        medians, manifests = walk_bench.rounds(timed, runs)
        if len(set(manifests.values())) != 1 or len(manifests) != len(commands) - 1:
            sys.exit(f"{name}: the manifests differ")
        print(f"{name} ({runs} rounds): " +
              ", ".join(f"{n} {m:.2f} s" for n, m in medians.items()))
        for tree_name, command, reference, sense, bound in TARGETS:
            if tree_name != name or command not in medians or reference not in medians:
                continue
            ratio = (medians[command] / medians[reference] if sense == "<=" else
                     medians[reference] / medians[command])
            ok = ratio <= bound if sense == "<=" else ratio >= bound
            failed = failed or not ok
            what = (f"{command} / {reference}" if sense == "<=" else
                    f"{reference} / {command} (speed-up)")
            print(f"  {what}: {ratio:.2f}x ({sense} {bound}: {walk_bench.verdict(ok)})")
    largest = "10m" if "10m" in trees else trees[0] if trees else "16g"
    if largest != "16g":
        tree = os.path.join(args.data, largest)
        files = memory_bench.RECIPES[largest][0]
        cpu, _ = rank_cpu(mpi, tree, 14, LAUNCH)
        per_file = cpu[0] / files
        ok = per_file <= RANK_ZERO_SECONDS_PER_FILE
        failed = failed or not ok
        print(f"rank 0's processor time per file, 14 ranks, {largest}: {per_file * 1e6:.3f} us "
              f"(<= {RANK_ZERO_SECONDS_PER_FILE * 1e6}: {walk_bench.verdict(ok)})")
        print_shares(cpu)
    if "1m" in trees:
        tree = os.path.join(args.data, "1m")
        run_bench.remove_manifest(tree)
        subprocess.run([payload, "-j", "14"], cwd=tree, stdout=subprocess.DEVNULL)
        with open(os.path.join(tree, "payload.json"), "rb") as f:
            reference = f.read()
        cpu, manifest = rank_cpu(mpi, tree, 64, LAUNCH[:3] + ["--bind-to", "none"])
        same = manifest == reference
        failed = failed or not same
        print(f"64 ranks oversubscribed on 1m: the same bytes as payload: "
              f"{walk_bench.verdict(same)}; rank 0 {cpu[0]:.2f} s of "
              f"{sum(cpu.values()):.2f} s")
        print_shares(cpu)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
