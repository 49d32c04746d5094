"""What the Python halves of the benchmarks share: the command line their
shell scripts hand over (bench/common.sh's bench_exec_python), parsed in
one place."""

import argparse


def parse_args(**options):
    """Parses --NAME VALUE for each keyword of `options`: a type (str, int)
    makes the option required and of that type; any other value is the
    option's default, and its type the option's type. Every bench takes
    --scratch and --build, both required text, unless given otherwise."""
    options = {"scratch": str, "build": str, **options}
    parser = argparse.ArgumentParser()
    for name, given in options.items():
        flag = "--" + name.replace("_", "-")
        if isinstance(given, type):
            parser.add_argument(flag, type=given, required=True)
        else:
            parser.add_argument(flag, type=type(given), default=given)
    return parser.parse_args()
