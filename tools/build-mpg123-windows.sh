#!/bin/sh
# Builds libmpg123 for the Windows target (x86_64, static) from Debian's
# source package and installs it into PREFIX (lib/libmpg123.a, include/).
# There is no packaged mingw build of it. Does nothing when PREFIX already
# holds the library, so it runs once per build tree.
#
#   tools/build-mpg123-windows.sh PREFIX
#
# The source comes from the Debian archive this machine's apt is already
# configured for (tools/debian-source.sh).
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 PREFIX" >&2
  exit 64
fi
prefix=$1
if [ -f "$prefix/lib/libmpg123.a" ] && [ -f "$prefix/include/mpg123.h" ]; then
  exit 0
fi
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
host=x86_64-w64-mingw32
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/bv-mpg123.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
echo "building libmpg123 for Windows into $prefix (scratch $scratch)"

. "$(dirname "$0")/debian-source.sh"
fetch_debian_source mpg123 "$scratch"

cd "$scratch/src/mpg123"
./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
  --with-audio=dummy --disable-modules --disable-network >"$scratch/configure.log" 2>&1 || {
  cat "$scratch/configure.log" >&2
  exit 1
}
make -j"$jobs" >"$scratch/make.log" 2>&1 || {
  tail -n 60 "$scratch/make.log" >&2
  exit 1
}
make install >"$scratch/install.log" 2>&1 || {
  tail -n 60 "$scratch/install.log" >&2
  exit 1
}
test -f "$prefix/lib/libmpg123.a"
echo "libmpg123 for Windows: $prefix/lib/libmpg123.a"
