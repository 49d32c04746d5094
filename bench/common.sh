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
