# Shared by the bench/*.sh scripts; sourced, not run.

# bench_install COMMAND:PACKAGE...: installs, through apt-get, the package
# of each command that is missing (a PACKAGE of "-" means the command is a
# file path that must exist). Installs nothing when all are there.
bench_install() {
  local need=() pair command package
  for pair in "$@"; do
    command=${pair%%:*}
    package=${pair#*:}
    if [ "${command#/}" != "$command" ]; then
      [ -x "$command" ] || need+=("$package")
    else
      command -v "$command" >/dev/null || need+=("$package")
    fi
  done
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${need[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
}

# bench_build SOURCE BUILD TARGET...: configures BUILD as a Release build of
# SOURCE when needed and builds the targets, so that what is measured is the
# code as it stands: give each as TARGET:PATH-BELOW-BUILD.
bench_build() {
  local source=$1 build=$2 targets=() pair
  shift 2
  for pair in "$@"; do targets+=("${pair%%:*}"); done
  local gen=()
  command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ] && gen=(-G Ninja)
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$source" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DPAYLOAD_BENCH=ON >/dev/null
  cmake --build "$build" --target "${targets[@]}" >/dev/null
}

# The command line every bench script takes: options of the form
# --NAME VALUE, and flags of the form --NAME, each declared with its default
# before bench_parse_args reads "$@". Each sets the shell variable NAME;
# BENCH_OPTIONS keeps the order of declaration for bench_exec_python.
BENCH_OPTIONS=()
BENCH_FLAGS=()

# bench_option NAME DEFAULT: declares --NAME VALUE.
bench_option() {
  BENCH_OPTIONS+=("$1")
  printf -v "$1" '%s' "$2"
}

# bench_flag NAME: declares --NAME, which sets NAME to 1 (else 0).
bench_flag() {
  BENCH_OPTIONS+=("$1")
  BENCH_FLAGS+=("$1")
  printf -v "$1" '%s' 0
}

# bench_parse_args "$@": sets the declared variables from the command line.
# Anything else, or an option without its value, ends the script with a
# message and status 2.
bench_parse_args() {
  local argument name known flag known_name
  while [ $# -gt 0 ]; do
    argument=$1
    name=${argument#--}
    known=0
    flag=0
    if [ "$name" != "$argument" ]; then
      for known_name in "${BENCH_OPTIONS[@]}"; do
        [ "$known_name" = "$name" ] && known=1
      done
      for known_name in "${BENCH_FLAGS[@]}"; do
        [ "$known_name" = "$name" ] && flag=1
      done
    fi
    if [ "$known" -eq 0 ]; then
      echo "unknown argument: $argument" >&2
      exit 2
    fi
    if [ "$flag" -eq 1 ]; then
      printf -v "$name" '%s' 1
      shift
      continue
    fi
    if [ $# -lt 2 ]; then
      echo "no value given to $argument" >&2
      exit 2
    fi
    printf -v "$name" '%s' "$2"
    shift 2
  done
}

# bench_default_jobs: the thread count a parallel run uses unless told:
# one core left to the rest of the machine, at most 14.
bench_default_jobs() {
  local cores
  cores=$(nproc)
  local jobs=$(( cores > 15 ? 14 : cores - 1 ))
  [ "$jobs" -ge 1 ] || jobs=1
  echo "$jobs"
}

# bench_exec_python SCRIPT: replaces the shell with python3 running the
# bench's Python half, handing it every declared option as --NAME VALUE
# (a flag as 0 or 1), with the build directory made absolute first.
bench_exec_python() {
  local script=$1 name arguments=()
  [ -z "${build:-}" ] || build=$(cd "$build" && pwd)
  for name in "${BENCH_OPTIONS[@]}"; do arguments+=("--$name" "${!name}"); done
  exec python3 "$script" "${arguments[@]}"
}
