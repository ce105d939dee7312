#!/bin/sh
# The long mode of the soaks and kill loops, which CI runs only in short,
# bounded versions (tools/test.sh):
#   - the agent's parts together under ThreadSanitizer (Soak) for --minutes,
#   - every kill loop (configuration saves, schedule saves, track uploads,
#     device numbers, the update swap) with BV_KILL_ROUNDS so that together
#     they make at least --kills kills,
#   - the mixer soak (MixerSoak) for --hours simulated hours in an optimised
#     build without sanitizers, its memory curve written as a CSV.
# It builds what it needs first (only the test programs it runs), then
# prints the figures and writes them to figures.csv beside the logs.
#
#   --minutes N     the ThreadSanitizer soak's wall time (default 30)
#   --kills K       the kills of all loops together, at least (default 1000)
#   --hours H       the mixer soak's simulated hours (default 24)
#   --only WHAT     tsan, kills or mixer (repeatable; default all three)
#   BUILD_DIR       (default build-soak) the optimised build; a folder that
#                   is already configured is used with its own options
#   TSAN_BUILD_DIR  (default build-tsan) the ThreadSanitizer build, configured
#                   as tools/test.sh configures it
#   OUT             (default $BUILD_DIR/soak) the logs and the CSV files
set -eu
cd "$(dirname "$0")/.."
minutes=30
kills=1000
hours=24
only=
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --kills) kills=$2; shift 2 ;;
    --hours) hours=$2; shift 2 ;;
    --only) only="$only $2"; shift 2 ;;
    -h | --help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown argument $1 (see --help)" >&2; exit 64 ;;
  esac
done
for n in "$minutes" "$kills" "$hours"; do
  case $n in
    '' | *[!0-9]*) echo "soak.sh: --minutes, --kills and --hours take whole numbers" >&2; exit 64 ;;
  esac
done
[ -n "$only" ] || only="tsan kills mixer"
want() { case " $only " in *" $1 "*) return 0 ;; *) return 1 ;; esac }
jobs=$(nproc)
dir=${BUILD_DIR:-build-soak}
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
out=${OUT:-$dir/soak}

# The five kill loops: program, test filter.
loops="config_tests:StoreCrash.* schedule_tests:ScheduleCrashTest.* update_tests:UpdaterKill.*
api_tests:UploadKill.* core_tests:DeviceNumberKill.*"
rounds=$(((kills + 4) / 5))

if want kills || want mixer; then
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_SANITIZE= -DBV_SIMULATOR=OFF \
      >/dev/null
  fi
  targets="bellvane-pc bv-test-helper"
  want kills && targets="$targets config_tests schedule_tests update_tests api_tests core_tests"
  want mixer && targets="$targets audio_tests"
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
fi
if want tsan; then
  # The concurrency tests' files, with the same options as tools/test.sh.
  tsan_tests=$(sed -n "s/^TSAN_TESTS='\(.*\)'$/\1/p" tools/test.sh)
  cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_SANITIZE=thread \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DBV_SIMULATOR=OFF -UBV_TEST_PROGRAMS -DBV_TEST_FILTER="$tsan_tests" -DBV_BENCH=ON >/dev/null
  cmake --build "$tsan_dir" -j "$jobs" --target app_tests
fi

mkdir -p "$out"
figures="$out/figures.csv"
echo "figure,value" >"$figures"
figure() {
  echo "$1: $2"
  echo "\"$1\",$2" >>"$figures"
}
program() { find "$1" -name "$2" -type f -perm -u+x | head -n 1; }
failed=0
started=$(date +%s)

if want tsan; then
  t0=$(date +%s)
  log="$out/tsan-soak.log"
  echo "== the ThreadSanitizer soak, $minutes minutes ($log)"
  if ! BV_SOAK_SECONDS=$((minutes * 60)) "$(program "$tsan_dir" app_tests)" \
    --gtest_filter='Soak.*' >"$log" 2>&1; then
    echo "the ThreadSanitizer soak failed:" >&2
    tail -n 40 "$log" >&2
    failed=1
  fi
  line=$(grep '^soak: ' "$log" || true)
  echo "$line"
  figure "tsan soak seconds" "$(($(date +%s) - t0))"
  for word in "requests answered" ok "refused as expected" "blocks queued" armings; do
    n=$(echo "$line" | sed -n "s/.* \([0-9][0-9]*\) $word.*/\1/p")
    figure "tsan soak $word" "${n:-0}"
  done
fi

if want kills; then
  total=0
  for entry in $loops; do
    prog=${entry%%:*}
    filter=${entry#*:}
    log="$out/kills-${filter%%.*}.log"
    t0=$(date +%s)
    echo "== kill loop $filter, $rounds kills ($log)"
    if ! BV_KILL_ROUNDS=$rounds "$(program "$dir" "$prog")" --gtest_filter="$filter" \
      >"$log" 2>&1; then
      echo "kill loop $filter failed:" >&2
      tail -n 40 "$log" >&2
      failed=1
    fi
    line=$(grep '^kill loop ' "$log" || true)
    n=$(echo "$line" | sed -n 's/.*: \([0-9][0-9]*\) kills$/\1/p')
    name=$(echo "$line" | sed -n 's/^kill loop \(.*\): [0-9]* kills$/\1/p')
    figure "kills: ${name:-$filter}" "${n:-0}"
    figure "kill loop seconds: ${name:-$filter}" "$(($(date +%s) - t0))"
    total=$((total + ${n:-0}))
  done
  figure "kills in all" "$total"
  [ "$total" -ge "$kills" ] || { echo "only $total kills, not $kills" >&2; failed=1; }
fi

if want mixer; then
  t0=$(date +%s)
  log="$out/mixer-soak.log"
  csv="$out/mixer-memory.csv"
  echo "== the mixer soak, $hours simulated hours ($log, curve in $csv)"
  if ! BV_SOAK_MINUTES=$((hours * 60)) BV_SOAK_CSV="$csv" "$(program "$dir" audio_tests)" \
    --gtest_filter='MixerSoak.*' >"$log" 2>&1; then
    echo "the mixer soak failed:" >&2
    tail -n 40 "$log" >&2
    failed=1
  fi
  grep '^mixer soak' "$log" || true
  [ -f "$csv" ] || echo "minute,heap_bytes,resident_bytes,voice_queued,prepared_bytes" >"$csv"
  figure "mixer soak seconds" "$(($(date +%s) - t0))"
  figure "mixer soak simulated minutes" "$(($(wc -l <"$csv") - 1))"
  # The resident memory (third column) at the first and the last minute.
  figure "mixer resident bytes at the start" "$(sed -n 2p "$csv" | cut -d, -f3)"
  figure "mixer resident bytes at the end" "$(tail -n 1 "$csv" | cut -d, -f3)"
  figure "mixer heap bytes at the start" "$(sed -n 2p "$csv" | cut -d, -f2)"
  figure "mixer heap bytes at the end" "$(tail -n 1 "$csv" | cut -d, -f2)"
fi

figure "seconds in all" "$(($(date +%s) - started))"
echo "figures: $figures"
exit $failed
