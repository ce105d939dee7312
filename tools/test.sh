#!/bin/sh
# Builds the agent and its tests for Linux and for Windows (cross-built with
# mingw-w64) and runs both suites: the Linux one natively, the Windows one
# under Wine inside a virtual X display. Fails when either fails.
#   BUILD_DIR     (default: build)             the Linux build folder
#   WIN_BUILD_DIR (default: $BUILD_DIR-windows) the Windows build folder
#   TARGETS       (default: both; linux when SANITIZE is set)
#                 linux, windows or both
#   SANITIZE      (default: none)  Linux only: e.g. address,undefined or thread
#   TESTS         (default: all)   only some tests: a ctest -R pattern of test
#                 names on Linux; on Windows each |-separated word selects
#                 the test names that contain it
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
dir=${BUILD_DIR:-build}
win_dir=${WIN_BUILD_DIR:-$dir-windows}
targets=${TARGETS:-both}
if [ -n "${SANITIZE:-}" ] && [ -z "${TARGETS:-}" ]; then
  targets=linux
fi
case $targets in
  linux | windows | both) ;;
  *)
    echo "TARGETS must be linux, windows or both" >&2
    exit 64
    ;;
esac
if [ -n "${SANITIZE:-}" ] && [ "$targets" != linux ]; then
  echo "SANITIZE applies to the Linux build only; use TARGETS=linux" >&2
  exit 64
fi
want() { [ "$targets" = both ] || [ "$targets" = "$1" ]; }

# Both builds first: a compile error on either target stops here.
if want linux; then
  cmake -S . -B "$dir" -G Ninja -DBV_SANITIZE="${SANITIZE:-}" >/dev/null
  cmake --build "$dir" -j "$jobs"
fi
if want windows; then
  cmake -S . -B "$win_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$win_dir" -j "$jobs"
fi

linux_rc=0
windows_rc=0
if want linux; then
  echo "== Linux suite"
  if [ -n "${TESTS:-}" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R "$TESTS" || linux_rc=$?
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" || linux_rc=$?
  fi
fi

if want windows; then
  echo "== Windows suite under Wine"
  # A fresh Wine prefix for every run; the null ALSA device lets the audio
  # APIs initialise without a sound card.
  win_abs=$(cd "$win_dir" && pwd)
  export WINEPREFIX="$win_abs/wine-prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export HOME="$win_abs/wine-home"
  rm -rf "$WINEPREFIX" "$HOME"
  mkdir -p "$WINEPREFIX" "$HOME"
  printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"
  # One line per test program with the summary of its test cases, and the
  # reasons of failed and skipped cases.
  export GTEST_BRIEF=1
  if [ -n "${TESTS:-}" ]; then
    GTEST_FILTER=$(printf '%s' "$TESTS" | sed 's/|/*:*/g; s/^/*/; s/$/*/')
    export GTEST_FILTER
  fi
  # Everything runs in one X session: message boxes need the display, and
  # the wineserver must not outlive it. The wineserver is started with its
  # output away from CTest's pipes, so CTest sees the end of every test.
  xvfb-run -a sh -c '
    wineserver -p >/dev/null 2>&1 </dev/null
    wineboot -i >"$WINEPREFIX.boot.log" 2>&1 </dev/null
    ctest --test-dir "$1" -V -j "$2"
    rc=$?
    wineserver -k
    exit $rc' sh "$win_dir" "$jobs" || windows_rc=$?
fi

if [ "$linux_rc" -ne 0 ] || [ "$windows_rc" -ne 0 ]; then
  echo "FAILED: Linux suite exit $linux_rc, Windows suite exit $windows_rc" >&2
  exit 1
fi
