#!/bin/sh
# Installs every Debian 12 package that the build, the tests and the test
# fixtures need, for both targets (Linux native and Windows cross-built and
# tested under Wine). Run as root on a fresh machine.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang-format dpkg-dev \
  clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev googletest \
  libssl-dev nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev \
  libmpg123-dev libasound2-dev alsa-utils \
  espeak-ng lame sox libsox-fmt-mp3 openssl curl ca-certificates \
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev \
  wine wine64 xvfb xauth nodejs fonts-nanum nsis chromium chromium-driver

# There is no mingw package of libmpg123, nor of OpenSSL (which only the
# Windows test programs use: their TLS test server and test CA). Both are
# built once from Debian's source into the Windows build tree of
# tools/test.sh (a build tree elsewhere builds its own at its first
# configuration). The two builds run side by side: much of each is a serial
# configure step.
here=$(dirname "$0")
sh "$here/build-mpg123-windows.sh" "$here/../build-windows/mpg123" &
mpg123=$!
openssl_rc=0
sh "$here/build-openssl-windows.sh" "$here/../build-windows/openssl" || openssl_rc=$?
mpg123_rc=0
wait "$mpg123" || mpg123_rc=$?
if [ "$openssl_rc" -ne 0 ] || [ "$mpg123_rc" -ne 0 ]; then
  echo "building the Windows libraries failed (libmpg123 exit $mpg123_rc," \
    "OpenSSL exit $openssl_rc)" >&2
  exit 1
fi
