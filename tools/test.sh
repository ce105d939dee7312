#!/bin/sh
# Builds the agent and its tests and runs them three ways: the whole Linux
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, the whole
# Windows suite (cross-built with mingw-w64) under Wine inside a virtual X
# display, and the concurrency tests under ThreadSanitizer; then the agents
# it built end to end against the local simulator (tools/e2e.sh). Fails when
# any of them fails.
#   TARGETS        (default: "linux windows tsan e2e") which runs:
#                  linux    the Linux suite, in BUILD_DIR (Debug, sanitized
#                           with SANITIZE)
#                  windows  the Windows suite, in WIN_BUILD_DIR (-O1)
#                  tsan     the concurrency tests (TSAN_TESTS) under
#                           ThreadSanitizer, in TSAN_BUILD_DIR (-O1); it
#                           compiles only the test files that declare them,
#                           and the benchmarks, so that they keep building
#                  e2e      tools/e2e.sh (as root) for the agents built
#                           here: the Windows run beside the suites, the
#                           Linux run after them; the Windows run takes the
#                           simulator from BUILD_DIR, which is built for it
#                           when linux is not asked
#                  ("both" means "linux windows")
#   BUILD_DIR      (default: build)             the Linux build folder
#   WIN_BUILD_DIR  (default: $BUILD_DIR-windows) the Windows build folder
#   TSAN_BUILD_DIR (default: $BUILD_DIR-tsan)    the ThreadSanitizer build folder
#   SANITIZE       (default: address,undefined) the sanitizers of the Linux
#                  build, e.g. thread; empty for none
#   BUILD_TYPE     (default: Debug when sanitized, else RelWithDebInfo) the
#                  CMake build type of the Linux build
#   TESTS          (default: all) only some tests of the Linux and Windows
#                  suites: a ctest -R pattern of test names on Linux; on
#                  Windows each |-separated word selects the test names that
#                  contain it
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
dir=${BUILD_DIR:-build}
win_dir=${WIN_BUILD_DIR:-$dir-windows}
tsan_dir=${TSAN_BUILD_DIR:-$dir-tsan}
sanitize=${SANITIZE-address,undefined}
if [ -n "$sanitize" ]; then
  build_type=${BUILD_TYPE:-Debug}
else
  build_type=${BUILD_TYPE:-RelWithDebInfo}
fi
targets=${TARGETS:-linux windows tsan e2e}
[ "$targets" = both ] && targets="linux windows"
for t in $targets; do
  case $t in
    linux | windows | tsan | e2e) ;;
    *)
      echo "TARGETS holds linux, windows, tsan or e2e (or both), not $t" >&2
      exit 64
      ;;
  esac
done
want() { case " $targets " in *" $1 "*) return 0 ;; *) return 1 ;; esac }

# The concurrency tests. The ThreadSanitizer build compiles only the test
# files that declare them; the ones that match in the Linux build must all be
# in it (checked below when both are built).
TSAN_TESTS='Context|Clock|Event|Wait|Signal|Crash|Run|Broker|WebSocket|LogWriter|^Soak\.'

# Each phase prints its wall time and the CPU time (user + system) of the
# commands it ran; on a busy machine the CPU time is the steadier figure.
# (times must run in this shell: a subshell counts only its own children.)
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
child_cpu() {
  times >"$cpu_file"
  cpu=$(awk 'NR == 2 { split($0, t, /[ms ]+/); print int(t[1] * 60 + t[2] + t[3] * 60 + t[4]) }' "$cpu_file")
}
phases=
phase_start=$(date +%s)
child_cpu
phase_cpu=$cpu
phase_end() {
  now=$(date +%s)
  child_cpu
  line="$1: $((now - phase_start)) s, CPU $((cpu - phase_cpu)) s"
  echo "== $line"
  phases="$phases
  $line"
  phase_start=$now
  phase_cpu=$cpu
}

# The end-to-end targets: the agents built here.
e2e_targets=
if want e2e; then
  for t in linux windows; do
    if want "$t"; then e2e_targets="${e2e_targets:+$e2e_targets }$t"; fi
  done
fi

# Every build first: a compile error on any target stops here.
if want linux || [ "$e2e_targets" = windows ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DBV_SANITIZE="$sanitize" \
    -DBV_SIMULATOR=ON -UBV_TEST_PROGRAMS -UBV_TEST_FILTER >/dev/null
  if want linux; then
    cmake --build "$dir" -j "$jobs"
    phase_end "Linux build ($build_type${sanitize:+, $sanitize})"
  else
    # Only what the Windows end-to-end run takes from the Linux build.
    cmake --build "$dir" -j "$jobs" --target bellvane-simulator bv-sound-match
    phase_end "Linux build of the simulator for the Windows end-to-end run"
  fi
fi
if want windows; then
  # -O1 for the test build (about a fifth less compile time than the
  # toolchain's -O2); the executable for shops is built at -O2 (README).
  cmake -S . -B "$win_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -UBV_TEST_PROGRAMS -UBV_TEST_FILTER >/dev/null
  cmake --build "$win_dir" -j "$jobs"
  phase_end "Windows build (-O1)"
fi
if want tsan; then
  # -O1 rather than Release's -O3: ThreadSanitizer works as well with it, and
  # the Asio/Beast units build in two thirds of the time.
  cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_SANITIZE=thread \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DBV_SIMULATOR=OFF -UBV_TEST_PROGRAMS -DBV_TEST_FILTER="$TSAN_TESTS" -DBV_BENCH=ON >/dev/null
  cmake --build "$tsan_dir" -j "$jobs"
  phase_end "ThreadSanitizer build (-O1, the concurrency tests' files)"
fi

linux_rc=0
windows_rc=0
tsan_rc=0
e2e_rc=0
if [ -n "$e2e_targets" ] && [ "$(id -u)" != 0 ]; then
  echo "== end-to-end run skipped: tools/e2e.sh needs root (the system trust store)"
  e2e_targets=
fi
# The Windows end-to-end run mostly waits (on Wine, on the minute of its
# scheduled block, on the updater): it runs beside the suites, with its
# output kept for the end. It first makes its newer build in the Windows
# build folder; the Windows suite starts once that folder is back as it was.
e2e_win_pid=
case " $e2e_targets " in
  *" windows "*)
    echo "== End to end (windows), beside the suites; its output follows at the end"
    rm -f "$win_dir/e2e-built"
    tools/e2e.sh --target windows --build "$dir" --win-build "$win_dir" \
      --built-file "$win_dir/e2e-built" >"$win_dir/e2e-windows.log" 2>&1 &
    e2e_win_pid=$!
    ;;
esac
if want linux; then
  echo "== Linux suite${sanitize:+ ($sanitize)}"
  if [ -n "${TESTS:-}" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R "$TESTS" || linux_rc=$?
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" || linux_rc=$?
  fi
  phase_end "Linux suite"
fi

# The concurrency tests run beside the Windows suite, which mostly waits
# (on Wine's processes and its real-time cases); their output follows the
# Windows suite's.
tsan_pid=
if want tsan; then
  echo "== Concurrency tests under ThreadSanitizer (beside the Windows suite)"
  if want linux && [ -z "${TESTS:-}" ]; then
    # Every concurrency test of the whole suite is in the smaller build.
    ctest --test-dir "$dir" -N -R "$TSAN_TESTS" | grep 'Test *#' | sed 's/.*: //' | sort \
      >"$tsan_dir/tests-in-suite.txt"
    ctest --test-dir "$tsan_dir" -N -R "$TSAN_TESTS" | grep 'Test *#' | sed 's/.*: //' | sort \
      >"$tsan_dir/tests-in-build.txt"
    if ! cmp -s "$tsan_dir/tests-in-suite.txt" "$tsan_dir/tests-in-build.txt"; then
      echo "the ThreadSanitizer build lacks concurrency tests (declared in a form" \
        "that BV_TEST_FILTER in tests/CMakeLists.txt does not read?):" >&2
      comm -23 "$tsan_dir/tests-in-suite.txt" "$tsan_dir/tests-in-build.txt" >&2
      tsan_rc=1
    fi
  fi
  ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" -R "$TSAN_TESTS" \
    >"$tsan_dir/concurrency-tests.log" 2>&1 &
  tsan_pid=$!
fi

if want windows; then
  if [ -n "$e2e_win_pid" ]; then
    while [ ! -e "$win_dir/e2e-built" ] && kill -0 "$e2e_win_pid" 2>/dev/null; do sleep 1; done
  fi
  echo "== Windows suite under Wine"
  # A fresh Wine prefix for every run; the null ALSA device lets the audio
  # APIs initialise without a sound card.
  win_abs=$(cd "$win_dir" && pwd)
  (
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
    # The programs spend most of their time waiting (real processes, pipes,
    # time-outs under Wine): twice as many run at once as there are cores.
    # Everything runs in one X session: message boxes need the display, and
    # the wineserver must not outlive it. The wineserver is started with its
    # output away from CTest's pipes, so CTest sees the end of every test.
    xvfb-run -a sh -c '
      wineserver -p >/dev/null 2>&1 </dev/null
      wineboot -i >"$WINEPREFIX.boot.log" 2>&1 </dev/null
      # Wine draws menus and dialogs with its own Tahoma, which has no
      # Hangul: the Korean tray and message boxes get NanumGothic
      # (fonts-nanum) instead.
      for face in "MS Shell Dlg" "MS Shell Dlg 2" Tahoma; do
        wine reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes" \
          /v "$face" /t REG_SZ /d NanumGothic /f >>"$WINEPREFIX.boot.log" 2>&1 </dev/null
      done
      ctest --test-dir "$1" -V -j "$2"
      rc=$?
      wineserver -k
      exit $rc' sh "$win_dir" "$((jobs * 2))"
  ) || windows_rc=$?
  phase_end "Windows suite"
fi

if [ -n "$tsan_pid" ]; then
  wait "$tsan_pid" || tsan_rc=$?
  echo "== Concurrency tests under ThreadSanitizer: their output"
  cat "$tsan_dir/concurrency-tests.log"
  phase_end "ThreadSanitizer tests (what outlasted the Windows suite)"
fi

case " $e2e_targets " in
  *" linux "*)
    echo "== End to end (linux)"
    tools/e2e.sh --target linux --build "$dir" --win-build "$win_dir" || e2e_rc=$?
    phase_end "End to end (linux)"
    ;;
esac
if [ -n "$e2e_win_pid" ]; then
  wait "$e2e_win_pid" || e2e_rc=$?
  echo "== End to end (windows): its output"
  cat "$win_dir/e2e-windows.log"
  phase_end "End to end (windows; what outlasted the rest)"
fi

# One closing line over the runs made (each suite's own count is above).
passed=0
failed=0
[ -n "$e2e_targets" ] || targets=$(echo " $targets " | sed 's/ e2e / /')
for t in linux windows tsan e2e; do
  want "$t" || continue
  eval "rc=\$${t}_rc"
  if [ "$rc" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "phases:$phases"
echo "runs: $passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "FAILED: Linux suite exit $linux_rc, Windows suite exit $windows_rc," \
    "ThreadSanitizer tests exit $tsan_rc, end-to-end run exit $e2e_rc" >&2
  exit 1
fi
