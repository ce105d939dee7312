#!/bin/sh
# Builds libmpg123 for the Windows target (x86_64, static) from Debian's
# source package and installs it into PREFIX (lib/libmpg123.a, include/).
# There is no packaged mingw build of it. Does nothing when PREFIX already
# holds the library, so it runs once per build tree.
#
#   tools/build-mpg123-windows.sh PREFIX
#
# The source comes from the Debian archive this machine's apt is already
# configured for: the script turns the machine's own "deb" entries into
# "deb-src" entries of a private apt configuration in a scratch folder
# (nothing of the system's apt set-up is changed, no root needed).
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

# deb-src entries from the machine's configured archives: one-line entries
# of /etc/apt/sources.list and *.list, deb822 stanzas of *.sources.
mkdir -p "$scratch/apt/sources.list.d" "$scratch/apt/lists/partial" \
  "$scratch/apt/cache/archives/partial" "$scratch/src"
: >"$scratch/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$scratch/apt/sources.list"
done
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  awk '
    /^[Tt]ypes:/ {
      found = 0
      for (i = 2; i <= NF; i++) if ($i == "deb") found = 1
      print (found ? "Types: deb-src" : "Types: none"); next
    }
    { print }
  ' "$f" >"$scratch/apt/sources.list.d/machine-$n.sources"
done
if ! grep -qs '^deb-src\|^Types: deb-src' "$scratch/apt/sources.list" \
  "$scratch/apt/sources.list.d/"*.sources; then
  echo "no apt archive is configured on this machine; cannot fetch the mpg123 source" >&2
  exit 1
fi

apt_private() {
  apt-get -q \
    -o Dir::Etc::SourceList="$scratch/apt/sources.list" \
    -o Dir::Etc::SourceParts="$scratch/apt/sources.list.d" \
    -o Dir::State::Lists="$scratch/apt/lists" \
    -o Dir::Cache="$scratch/apt/cache" \
    -o APT::Sandbox::User="$(id -un)" \
    "$@"
}
# An archive without source indexes only costs a warning.
apt_private update >"$scratch/apt-update.log" 2>&1 || {
  cat "$scratch/apt-update.log" >&2
  echo "apt-get update of the source indexes reported errors; trying anyway" >&2
}
# The archive does not carry the upstream signature (.orig.tar.*.asc) that
# the .dsc lists, so apt reports its download as failed; every other file is
# checked by apt against the signed index, and must be there.
(cd "$scratch/src" && apt_private source --download-only mpg123) >"$scratch/source.log" 2>&1 ||
  true
dsc=$(ls "$scratch/src"/mpg123_*.dsc 2>/dev/null | head -n 1)
if [ -z "$dsc" ]; then
  cat "$scratch/apt-update.log" "$scratch/source.log" >&2
  echo "could not download the mpg123 source package" >&2
  exit 1
fi
for f in $(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$dsc"); do
  case $f in *.asc) continue ;; esac
  if [ ! -f "$scratch/src/$f" ]; then
    cat "$scratch/source.log" >&2
    echo "the mpg123 source package is incomplete: $f is missing" >&2
    exit 1
  fi
done
(cd "$scratch/src" && dpkg-source --no-check -x "$dsc" mpg123 >/dev/null)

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
