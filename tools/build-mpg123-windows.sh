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
. "$(dirname "$0")/debian-source.sh"
begin_windows_build libmpg123 mpg123
build_step configure ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared \
  --enable-static --with-audio=dummy --disable-modules --disable-network \
  --disable-dependency-tracking
# Only the library (not the player, libout123 or libsyn123), installed by
# hand: the library and the two headers the decoder includes.
build_step make make -j"$jobs" src/libmpg123/libmpg123.la
mkdir -p "$prefix/lib" "$prefix/include"
cp src/libmpg123/.libs/libmpg123.a "$prefix/lib/"
cp src/libmpg123/mpg123.h src/libmpg123/fmt123.h "$prefix/include/"
test -f "$prefix/lib/libmpg123.a"
echo "libmpg123 for Windows: $prefix/lib/libmpg123.a"
