#!/bin/sh
# Builds the agent and its tests and runs the whole suite.
#   BUILD_DIR (default: build)   where to build
#   SANITIZE  (default: none)    e.g. address,undefined or thread
#   TESTS     (default: all)     a ctest -R pattern to run only some tests
set -eu
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DBV_SANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
if [ -n "${TESTS:-}" ]; then
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -R "$TESTS"
else
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
fi
