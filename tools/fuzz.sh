#!/bin/bash
# Runs the libFuzzer programs (tests/fuzz/<entry>_fuzz.cpp) for a bounded
# time each, from the committed seeds (tests/fuzz/corpus/<entry>/) plus what
# earlier runs in the same build folder found, and prints one line per
# target: executions, executions per second, corpus size, result. Fails when
# any target finds a crash, a leak, a time-out or a broken property; the
# input is kept in BUILD/fuzz/artifacts/<entry>/ and the log in
# BUILD/fuzz/logs/<entry>.log.
#
#   tools/fuzz.sh [--minutes N | --seconds N] [--runs R] [--jobs J]
#                 [--build DIR] [--no-build] [--nice] [ENTRY...]
#
#   --minutes/--seconds  time per target (default 1 minute)
#   --runs       also stop a target after R executions (a long run's goal)
#   --jobs       targets run at once (default: the number of cores)
#   --build      the clang build folder (default build-fuzz); made when it
#                has no CMake cache: optimised (-O2) with line tables, only
#                the fuzz programs
#   --no-build   run what the folder holds (tools/test.sh builds it with
#                the Linux suite)
#   --nice       run at the lowest CPU priority (beside other work)
#   ENTRY...     only these targets (names without _fuzz)
#
# A long run: tools/fuzz.sh --minutes 60 --runs 10000000 (the closing
# figures of a run are also written to BUILD/fuzz/summary.txt). Allocation
# stacks are kept short (ASAN_OPTIONS=malloc_context_size=2; the caller's
# ASAN_OPTIONS come after it and win): unwinding on every allocation costs
# up to a tenth of an execution, and a crash's input replays with full
# stacks.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=60
runs=0
jobs=$(nproc)
dir=build-fuzz
build=1
nice_cmd=
entries=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) seconds=$(($2 * 60)); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --nice) nice_cmd="nice -n 19"; shift ;;
    -h | --help) sed -n '2,31p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 64 ;;
    *) entries+=("$1"); shift ;;
  esac
done
case $seconds in '' | *[!0-9]* | 0) echo "fuzz.sh: the time must be a positive number" >&2; exit 64 ;; esac
case $runs in '' | *[!0-9]*) echo "fuzz.sh: --runs takes a whole number" >&2; exit 64 ;; esac
export ASAN_OPTIONS="malloc_context_size=2${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

if [ "$build" = 1 ]; then
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DBV_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -g1 -DNDEBUG" \
      -DBV_TESTS=OFF -DBV_SIMULATOR=OFF >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)" --target fuzz
fi

programs=()
if [ ${#entries[@]} -eq 0 ]; then
  # The targets of the sources (a folder may hold programs of removed ones).
  for source in tests/fuzz/*_fuzz.cpp; do
    entries+=("$(basename "$source" _fuzz.cpp)")
  done
fi
for e in "${entries[@]}"; do
  if [ ! -x "$dir/tests/fuzz/${e}_fuzz" ]; then
    echo "fuzz.sh: no program ${e}_fuzz in $dir/tests/fuzz (built with -DBV_FUZZ=ON?)" >&2
    exit 64
  fi
  programs+=("$dir/tests/fuzz/${e}_fuzz")
done

out="$dir/fuzz"
mkdir -p "$out/logs" "$out/corpus" "$out/artifacts"

# One target: its own working corpus first (libFuzzer adds what it finds
# there), the committed seeds second (only read).
run_one() {
  local program=$1 entry seeds work artifacts log dict maxlen
  entry=$(basename "$program" _fuzz)
  seeds="$root/tests/fuzz/corpus/$entry"
  work="$out/corpus/$entry"
  artifacts="$out/artifacts/$entry"
  log="$out/logs/$entry.log"
  mkdir -p "$work" "$artifacts"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2560
    -artifact_prefix="$artifacts/" -close_fd_mask=3)
  [ "$runs" -gt 0 ] && args+=(-runs="$runs")
  dict="$root/tests/fuzz/$entry.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  maxlen=$(sed -n 's|^// max_len: *\([0-9][0-9]*\).*|\1|p' "$root/tests/fuzz/${entry}_fuzz.cpp" | head -n 1)
  args+=(-max_len="${maxlen:-4096}")
  local corpora=("$work")
  [ -d "$seeds" ] && corpora+=("$seeds")
  local rc=0
  $nice_cmd "$program" "${args[@]}" "${corpora[@]}" >"$log" 2>&1 || rc=$?
  local execs speed units result
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(find "$work" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $rc; $log)"
  fi
  printf '%-24s %12s %9s %7s  %s\n' "$entry" "${execs:-?}" "${speed:-?}" "$units" "$result" \
    >"$out/logs/$entry.line"
  return "$rc"
}

echo "== fuzzing ${#programs[@]} targets for $seconds s each, $jobs at a time ($dir)"
failed=0
running=0
for p in "${programs[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
  run_one "$p" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done

{
  printf '%-24s %12s %9s %7s  %s\n' target executions exec/s corpus result
  for p in "${programs[@]}"; do
    cat "$out/logs/$(basename "$p" _fuzz).line"
  done
} | tee "$out/summary.txt"
if [ "$failed" -ne 0 ]; then
  for p in "${programs[@]}"; do
    entry=$(basename "$p" _fuzz)
    if grep -q FAILED "$out/logs/$entry.line"; then
      echo "== $entry: the end of its log"
      tail -n 40 "$out/logs/$entry.log"
    fi
  done
  echo "fuzz.sh: $failed of ${#programs[@]} targets failed" >&2
  exit 1
fi
echo "fuzz.sh: all ${#programs[@]} targets clean"
