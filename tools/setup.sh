#!/bin/sh
# Installs every Debian 12 package that the build, the tests and the test
# fixtures need, for both targets (Linux native and Windows cross-built and
# tested under Wine). Run as root on a fresh machine.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang-format dpkg-dev \
  libgtest-dev libgmock-dev libbenchmark-dev googletest \
  libssl-dev nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev \
  libmpg123-dev libasound2-dev alsa-utils \
  espeak-ng lame sox libsox-fmt-mp3 openssl curl ca-certificates \
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev \
  wine wine64 xvfb xauth nodejs

# There is no mingw package of libmpg123: build it for Windows once, from
# Debian's source, into the Windows build tree of tools/test.sh (a build tree
# elsewhere builds its own at its first configuration).
sh "$(dirname "$0")/build-mpg123-windows.sh" "$(dirname "$0")/../build-windows/mpg123"
# The same for OpenSSL, which only the Windows test programs use (their TLS
# test server and test CA).
sh "$(dirname "$0")/build-openssl-windows.sh" "$(dirname "$0")/../build-windows/openssl"
