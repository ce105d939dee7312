#!/bin/sh
# Builds the agent and its tests and runs the whole suite.
#   BUILD_DIR (default: build)   where to build
#   SANITIZE  (default: none)    e.g. address,undefined or thread
set -eu
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DBV_SANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
