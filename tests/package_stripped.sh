#!/bin/sh
# Builds the Debian package into a scratch directory and looks at the tool
# inside it: no debugging sections and no static symbol table (the package
# ships no debugging data), but the dynamic symbol table kept, with the
# tool's own functions in it, because a failed check names the frames of
# its stack dump from that table alone. The check is made to fail for real,
# by a preloaded library that refuses every mutex, and the dump must name
# the tool's frames up to main.
# Usage: package_stripped.sh CPACK_CONFIG REFUSE_MUTEX_INIT_LIBRARY
set -u
config=$1
refuser=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cpack --config "$config" -B "$dir/out" >"$dir/cpack.log" 2>&1 ||
  { echo "cpack failed:"; cat "$dir/cpack.log"; exit 1; }
set -- "$dir"/out/payload_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "cpack made no single package: $*"
  exit 1
fi
dpkg-deb -x "$1" "$dir/root" || { echo "dpkg-deb cannot unpack $1"; exit 1; }
tool="$dir/root/usr/bin/payload"
[ -x "$tool" ] || { echo "the package holds no usr/bin/payload"; exit 1; }

sections=$(LC_ALL=C readelf -W -S "$tool") || { echo "readelf cannot read the tool"; exit 1; }
debug=$(printf '%s\n' "$sections" | grep -o '\.debug_[a-z_.]*\|\.zdebug_[a-z_.]*' | sort -u |
        tr '\n' ' ')
[ -z "$debug" ] || { echo "the packaged tool carries debugging sections: $debug"; exit 1; }
if printf '%s\n' "$sections" | grep -q ' \.symtab '; then
  echo "the packaged tool keeps its static symbol table (.symtab)"
  exit 1
fi
printf '%s\n' "$sections" | grep -q ' \.dynsym ' ||
  { echo "the packaged tool lost its dynamic symbol table (.dynsym)"; exit 1; }

# The tool runs at all, from the package.
version=$("$tool" --version) || { echo "the packaged tool fails to run: $version"; exit 1; }
[ "${version#payload }" != "$version" ] || { echo "--version printed: $version"; exit 1; }

mkdir "$dir/tree"
(cd "$dir/tree" && LD_PRELOAD="$refuser" "$tool" >/dev/null 2>"$dir/dump")
status=$?
[ $status -ne 0 ] || { echo "the tool ran to the end with every mutex refused"; exit 1; }
grep -q "Check failed: pthread_mutex_init" "$dir/dump" ||
  { echo "no failed check on standard error (status $status):"; cat "$dir/dump"; exit 1; }
for frame in "base::MutexLock::MutexLock()+" "base::ExitCallbackScope::ExitCallbackScope()+" \
             "main+"; do
  grep -qF "payload($frame" "$dir/dump" ||
    { echo "the stack dump does not name $frame:"; cat "$dir/dump"; exit 1; }
done
echo "packaged tool: stripped, dynamic symbols kept, stack dump names its frames"
