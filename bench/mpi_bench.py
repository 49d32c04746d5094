"""Runner behind mpi_bench.sh: payload-mpi on the ranks of a job on this
one machine against payload, every command of a tree timed in the same
rounds, the order rotating each round, every figure a ratio of medians;
then rank 0's share of the processor time for growing numbers of ranks.

A job's time includes its launcher's start (mpirun), as a user's would:
that is the figure held against the targets. The same job run as
`payload-mpi --version` (the launcher, MPI's start and end on every rank,
nothing walked) is timed in the same rounds, and the work alone, a job's
time less that, is shown beside it.
The manifests of every command are compared: they must be the same bytes.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import spread_bench  # noqa: E402
import walk_bench  # noqa: E402

# payload-mpi's targets on 15 cores.
TARGETS = {("big", "np4"): 3.3, ("small", "np4"): 2.5}
TWO_RANKS_WITHIN = 1.25
# One machine: shared memory, and no probe of network transports, which
# costs Open MPI's default a fifth of a second in every rank's start here
# (timed below as "start4 default").
LAUNCH = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--mca", "btl", "self,vader",
          "--mca", "pml", "ob1"]
DEFAULT_LAUNCH = ["mpirun", "--allow-run-as-root", "--oversubscribe"]


def job(mpi, ranks, jobs, bind=True):
    binding = ["--bind-to", "core"] if bind else ["--bind-to", "none"]
    return LAUNCH + binding + ["-np", str(ranks), mpi, "-j", str(jobs)]


def empty_job(mpi, ranks):
    """The same job with nothing to do: what starting and ending it costs."""
    return LAUNCH + ["--bind-to", "core", "-np", str(ranks), mpi, "--version"]


def rank_zero_share(mpi, tree, ranks):
    """Rank 0's processor seconds over all ranks', from GNU time per rank."""
    cpu, _ = spread_bench.rank_cpu(mpi, tree, ranks, LAUNCH + ["--bind-to", "none"])
    return cpu[0] / sum(cpu.values()), sum(cpu.values())


def main():
    args = bench_common.parse_args(runs=5, ranks="2,4,8,16,32,64")
    payload = os.path.join(args.build, "tools/payload/payload")
    mpi = os.path.join(args.build, "tools/payload-mpi/payload-mpi")
    os.makedirs(args.scratch, exist_ok=True)
    print(f"{os.cpu_count()} cores; {args.runs} rounds; medians; {' '.join(LAUNCH)}")
    rows = []
    failed = False
    for name in ["big", "small"]:
        (tree,) = walk_bench.ensure(args.scratch, name)
        walk_bench.warm(tree)
        commands = {
            "j1": ([payload, "-j", "1"], tree, 1),
            "j14": ([payload, "-j", "14"], tree, 1),
            "np4": (job(mpi, 4, 1), tree, 0),
            "np2j7": (job(mpi, 2, 7), tree, 0),
            "start4": (empty_job(mpi, 4), tree, 0),
            "start2": (empty_job(mpi, 2), tree, 0),
            "start4_default": (DEFAULT_LAUNCH + ["--bind-to", "core", "-np", "4", mpi,
                                                 "--version"], tree, 0),
        }
        medians, manifests = walk_bench.rounds(commands, args.runs)
        if len(set(manifests.values())) != 1 or len(manifests) != len(commands) - 3:
            sys.exit(f"{name}: the manifests differ")
        speedup = medians["j1"] / medians["np4"]
        target = TARGETS[(name, "np4")]
        ok = speedup >= target
        failed = failed or not ok
        work = medians["np4"] - medians["start4"]
        rows.append(f"{name:6} payload -j 1 {medians['j1']:7.2f} s; 4 ranks of -j 1 "
                    f"{medians['np4']:6.2f} s: {speedup:5.2f}x (>= {target}: "
                    f"{walk_bench.verdict(ok)}); the job's start and end "
                    f"{medians['start4']:5.2f} s, the work {work:5.2f} s: "
                    f"{medians['j1'] / max(work, 1e-3):5.2f}x")
        within = medians["np2j7"] / medians["j14"]
        ok = name != "big" or within <= TWO_RANKS_WITHIN
        failed = failed or not ok
        work = medians["np2j7"] - medians["start2"]
        rows.append(f"{name:6} payload -j 14 {medians['j14']:6.2f} s; 2 ranks of -j 7 "
                    f"{medians['np2j7']:6.2f} s: {within:5.2f}x"
                    + (f" (<= {TWO_RANKS_WITHIN}: {walk_bench.verdict(ok)})"
                       if name == "big" else "")
                    + f"; the job's start and end {medians['start2']:5.2f} s, the work "
                    f"{work:5.2f} s: {work / medians['j14']:5.2f}x")
    rows.append(f"the job's start and end with Open MPI's default transports, 4 ranks: "
                f"{medians['start4_default']:5.2f} s")
    for row in rows:
        print(row)
    (tree,) = walk_bench.ensure(args.scratch, "small")
    print("rank 0's share of the processor time, 50,000 small files, ranks of -j 1, "
          "oversubscribed past the cores:")
    for ranks in [int(r) for r in args.ranks.split(",")]:
        share, total = rank_zero_share(mpi, tree, ranks)
        print(f"  {ranks:3} ranks: rank 0 {100 * share:5.1f}% of {total:6.2f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
