#!/usr/bin/env bash
# The tool on N threads against itself on one, on seeded trees, with
# hashdeep and b3sum for context; every figure a ratio of medians of paired
# runs in rotating order.
#
# Usage: bench/jobs_bench.sh [--scratch DIR] [--build DIR] [--runs N]
#                            [--trees a,b,c,e] [--jobs N]
#   --jobs  threads for the parallel runs (default: cores - 1, at most 14)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=/tmp/payload_bench
build="$here/build/release"
runs=5
trees=a,b,c,e
cores=$(nproc)
jobs=$(( cores > 15 ? 14 : cores - 1 ))
[ "$jobs" -ge 1 ] || jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --scratch) scratch=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
need=()
command -v hashdeep >/dev/null || need+=(hashdeep)
command -v b3sum >/dev/null || need+=(b3sum)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" ||
    echo "could not install ${need[*]}: timing without them" >&2
fi

if [ ! -x "$build/tools/payload/payload" ]; then
  gen=()
  command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ] && gen=(-G Ninja)
  cmake -S "$here" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target payload >/dev/null
fi

build=$(cd "$build" && pwd)
exec python3 "$here/bench/jobs_bench.py" --scratch "$scratch" --build "$build" \
  --runs "$runs" --trees "$trees" --jobs "$jobs"
