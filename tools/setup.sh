#!/bin/sh
# Installs every Debian 12 package that the build, the tests and the test
# fixtures need. Run as root on a fresh machine.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang-format \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libssl-dev nlohmann-json3-dev
