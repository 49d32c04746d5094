"""Runner behind chart_bench.sh: the tool at each thread count and the
tools a user might reach for instead, all timed in the same rounds on each
tree (walk_bench's rounds: the order rotating each round, the medians
kept), then drawn as one SVG by gnuplot. One panel a tree: the tool's rate
against its thread count, each other tool a horizontal line at its own
rate. Files per second on the trees of many small or empty files, GB/s on
the trees of large files.

Trees (walk_bench's, made once under the scratch dir and kept):
  small:   50,000 files of 0 to 16 KiB in 30 directories
  million: 1,000,000 empty files in 1,000 directories
  big:     about 1 GiB in 200 files of 1 to 10 MiB
  huge:    one file of 2 GiB
"""
import datetime
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import jobs_bench  # noqa: E402
import run_bench  # noqa: E402
import walk_bench  # noqa: E402

# Tree, its title in the chart, and what its panel plots.
TREES = [
    ("small", "50,000 files of 0-16 KiB", "files"),
    ("million", "1,000,000 empty files in 1,000 directories", "files"),
    ("big", "1 GiB in 200 files of 1-10 MiB", "bytes"),
    ("huge", "one file of 2 GiB", "bytes"),
]
# The others' labels in the key. b3sum hashes with another function; the
# key says so beside the line, not only in the caption.
PEER_LABELS = {
    "rhash": "rhash --sha256 -r (1 thread)",
    "hashdeep": "hashdeep -c sha256 -r -j {jobs}",
    "b3sum": "b3sum over the file list (BLAKE3, not SHA-256)",
}
PEER_STYLES = {"rhash": 2, "hashdeep": 3, "b3sum": 4}


def rate(kind, files, size, seconds):
    """Thousands of files per second, or GB (10^9 bytes) per second."""
    return files / seconds / 1000 if kind == "files" else size / seconds / 1e9


def machine():
    model = "unknown processor"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except FileNotFoundError:
        pass
    return f"{os.cpu_count()} cores ({model})"


def measure(args, payload):
    """Rows of (tree, kind, command name, threads or None, median seconds,
    rate), the thread counts, and whether every thread count wrote the same
    manifest."""
    threads = [int(t) for t in args.threads.split(",")]
    jobs = max(threads)
    wanted = args.trees.split(",")
    known = [t[0] for t in TREES]
    for name in wanted:
        if name not in known:
            sys.exit(f"unknown tree {name}; known: {','.join(known)}")
    rows = []
    same = True
    for name, _, kind in TREES:
        if name not in wanted:
            continue
        path = walk_bench.ensure(args.scratch, name)[0]
        walk_bench.warm(path)
        run_bench.remove_manifest(path)
        listing = jobs_bench.write_listing(args.scratch, name, path)
        files = len(jobs_bench.file_list(path))
        size = run_bench.tree_bytes(path)
        commands = {f"payload -j {t}": ([payload, "-j", str(t)], path, 1) for t in threads}
        commands["rhash"] = (run_bench.RHASH, path, 0)
        for peer, (command, status) in jobs_bench.peer_commands(listing, jobs).items():
            commands[peer] = (command, path, status)
        medians, manifests = walk_bench.rounds(commands, args.runs)
        ours = [manifests.get(f"payload -j {t}") for t in threads]
        if any(m is None or m != ours[0] for m in ours):
            print(f"  tree {name}: the manifests of the thread counts DIFFER", flush=True)
            same = False
        for command, seconds in medians.items():
            count = int(command.rsplit(" ", 1)[1]) if command.startswith("payload") else None
            rows.append((name, kind, command, count, seconds, rate(kind, files, size, seconds)))
        print(f"tree {name} ({files} files, {size} bytes), median of {args.runs}: "
              + ", ".join(f"{n} {t:.3f} s" for n, t in medians.items()), flush=True)
    return rows, threads, same


def write_table(rows, path):
    with open(path, "w") as f:
        f.write("# tree\tcommand\tmedian_seconds\trate (k files/s or GB/s)\n")
        for name, _, command, _, seconds, value in rows:
            f.write(f"{name}\t{command}\t{seconds:.4f}\t{value:.4f}\n")


def gnuplot_script(rows, threads, svg, title):
    """A self-contained script: every panel's points inline."""
    out = [
        f"set terminal svg size 1200,900 dynamic enhanced font 'Sans,12' background '#ffffff'",
        f"set output '{svg}'",
        "set multiplot layout 2,2 title \"" + title.replace('"', "'") + "\" font 'Sans,13'",
        "set logscale x 2",
        f"set xrange [{min(threads) * 0.85}:{max(threads) * 1.18}]",
        "set xtics (" + ", ".join(f'"{t}" {t}' for t in threads) + ")",
        "set xlabel 'payload -j (threads)'",
        "set grid ytics lc rgb '#dddddd'",
        "set key top left Left reverse font 'Sans,10' samplen 2.5 box opaque",
        "set style line 1 lc rgb '#1f5fbf' lw 2.5 pt 7 ps 0.9",
        "set style line 2 lc rgb '#c0392b' lw 2 dt 2",
        "set style line 3 lc rgb '#27864a' lw 2 dt 4",
        "set style line 4 lc rgb '#8e44ad' lw 2 dt 5",
    ]
    for name, heading, kind in TREES:
        tree = [r for r in rows if r[0] == name]
        if not tree:
            continue
        ylabel = ("thousand files per second" if kind == "files"
                  else "billion bytes per second (GB/s)")
        out.append(f"set title '{heading}'")
        out.append(f"set ylabel '{ylabel}'")
        # Headroom above the highest line keeps the key off the lines.
        out.append(f"set yrange [0:{max(r[5] for r in tree) * 1.5:.6f}]")
        block = f"${name}"
        out.append(f"{block} << EOD")
        out.extend(f"{r[3]} {r[5]:.6f}" for r in sorted(tree, key=lambda r: r[3] or 0) if r[3])
        out.append("EOD")
        plots = [f"{block} using 1:2 with linespoints ls 1 "
                 "title 'payload -j N (SHA-256 tree hash)'"]
        for r in tree:
            if r[3] is None:
                label = PEER_LABELS[r[2]].format(jobs=max(threads))
                plots.append(f"{r[5]:.6f} with lines ls {PEER_STYLES[r[2]]} title '{label}'")
        out.append("plot " + ", \\\n     ".join(plots))
    out.append("unset multiplot")
    return "\n".join(out) + "\n"


def main():
    args = bench_common.parse_args(runs=int, trees=str, threads=str, out=str)
    payload = os.path.join(args.build, "tools", "payload", "payload")
    os.makedirs(args.scratch, exist_ok=True)
    print(f"{machine()}; median of {args.runs} rounds, order rotating; warm page cache",
          flush=True)
    rows, threads, same = measure(args, payload)
    if not same:
        sys.exit("not drawn: the tool wrote different manifests at different thread counts")
    svg = os.path.abspath(args.out)
    table = os.path.splitext(svg)[0] + ".tsv"
    write_table(rows, table)
    title = (f"Hashing speed, warm page cache, median of {args.runs} rounds - "
             f"{datetime.date.today().isoformat()}, {machine()}")
    script = os.path.join(args.scratch, "chart.gp")
    with open(script, "w") as f:
        f.write(gnuplot_script(rows, threads, svg, title))
    if subprocess.run(["gnuplot", script]).returncode != 0:
        sys.exit(f"gnuplot failed on {script}")
    print(f"wrote {svg} and {table}")


if __name__ == "__main__":
    main()
