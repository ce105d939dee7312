#!/bin/bash
# Measures what an idle agent costs: the real executable, enrolled with the
# local service simulator and activated, its audio output open on ALSA and
# paced at real time, nothing playing. After a short settling time it
# samples the agent for a while and prints its CPU use (share of one core)
# and its resident memory.
#
#   tools/measure-idle.sh [--build DIR] [--seconds N] [--settle N]
#
#   --build DIR   the build folder holding src/bellvane-pc and
#                 tools/simulator/bellvane-simulator (default: build)
#   --seconds N   how long to sample (default: 60)
#   --settle N    how long to wait after the activation before sampling
#                 (default: 5)
#   --perf FILE   record where the time goes with perf (call graphs) into
#                 FILE while sampling (perf costs a little itself)
#   --threads     also print each thread's share, with where it waits
#   --pace-ms N   how much sound the stand-in sound card takes at a time, in
#                 ms (default: 100, the period the agent asks ALSA for)
#   --keep        keep the temporary folder (logs, the agent's smaps)
#
# The sound goes through ALSA's own configuration to a pipe whose reader
# takes it at the rate of a sound card (176,400 bytes a second), so the
# agent's writes block as they would on a device. CPU use is read twice:
# from /proc/PID/stat (utime + stime, in clock ticks, the threads that ended
# included) and from each thread's /proc/PID/task/TID/schedstat (nanoseconds
# on a CPU, exact, for the threads alive at both samples). Memory: VmRSS at
# the end and VmHWM, the peak, from /proc/PID/status.
#
# Linux only, as root (the simulator's CA certificate is trusted in the
# system trust store for the run, as tools/demo.sh does). Everything else
# lives in a temporary folder, which is removed unless the run fails.
set -euo pipefail

build=build
seconds=60
settle=5
perf_out=
threads_too=
pace_ms=100
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --perf) perf_out=$(realpath -m "$2"); shift 2 ;;
    --threads) threads_too=1; shift ;;
    --pace-ms) pace_ms=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

die() { printf 'measure-idle: %s\n' "$*" >&2; exit 1; }

# shellcheck source=tools/simulator-lib.sh
. "$(dirname "$0")/simulator-lib.sh"
sim_check_prerequisites "$build"
command -v python3 >/dev/null || die "python3 is missing (it paces the sound output)"

work=$(mktemp -d /tmp/bellvane-idle.XXXXXX)
trusted=/usr/local/share/ca-certificates/bellvane-simulator-idle.crt
ok=
cleanup() {
  set +e
  sim_cleanup
  if [ -n "$ok" ] && [ -z "$keep" ]; then
    rm -rf "$work"
  else
    echo "measure-idle: logs are in $work" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sim_start "$simulator"
sim_trust >/dev/null

# The pacer takes the sound at real time, a piece of pace_ms at a time on
# absolute deadlines, as a sound card that wakes its writer once a period
# (the agent asks ALSA for 100 ms periods); it counts what it took.
cat >"$work/pace.py" <<'EOF'
import os, sys, time
out = open(sys.argv[1], "w")
rate, step = 176400, int(sys.argv[2]) / 1000
chunk = int(44100 * step) * 4
total, deadline = 0, time.monotonic()
while True:
    left = chunk
    while left > 0:
        data = os.read(0, left)
        if not data:
            out.write("%d\n" % total); sys.exit(0)
        left -= len(data)
        total += len(data)
    deadline += step
    delay = deadline - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    else:
        deadline = time.monotonic()
    if total % (rate // 10) < chunk:
        out.seek(0); out.write("%d\n" % total); out.flush()
EOF
sim_alsa_config "$work/asound.conf" "python3 $work/pace.py $work/paced-bytes $pace_ms"

sim_start_agent "$agent" ALSA_CONFIG_PATH="$work/asound.conf"
sim -sf -X POST "${api}pc/active" -H 'Content-Type: application/json' -d '{"active":true}' \
  >"$work/active.json" || die "the activation failed: $(cat "$work/active.json")"
grep -q '"active":true' <(sim -s "${api}pc/status") || die "the agent is not active"
sleep "$settle"
[ -s "$work/paced-bytes" ] || die "no sound reached the pacer; the agent's log: $(tail -n 5 "$work/agent.log")"

# utime + stime of the process (fields 14 and 15 after the command name).
ticks() { sed 's/.*) //' "/proc/$agent_pid/stat" | awk '{print $12 + $13}'; }
# Nanoseconds on a CPU and times run of each thread, as "tid ns runs" lines.
thread_ns() {
  for f in /proc/"$agent_pid"/task/*/schedstat; do
    tid=${f%/schedstat}; tid=${tid##*/}
    printf '%s %s\n' "$tid" "$(cut -d' ' -f1,3 "$f")"
  done
}
status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent_pid/status"; }

hz=$(getconf CLK_TCK)
t0=$(date +%s%N)
ticks0=$(ticks)
thread_ns >"$work/ns0"
bytes0=$(cat "$work/paced-bytes")
if [ -n "$perf_out" ]; then
  perf record -q -F 20000 -g -o "$perf_out" -p "$agent_pid" -- sleep "$seconds" 2>"$work/perf.log" ||
    die "perf failed: $(cat "$work/perf.log")"
else
  sleep "$seconds"
fi
t1=$(date +%s%N)
ticks1=$(ticks)
thread_ns >"$work/ns1"
bytes1=$(cat "$work/paced-bytes")
cp "/proc/$agent_pid/smaps" "$work/smaps"
rss=$(status VmRSS)
hwm=$(status VmHWM)
threads=$(status Threads)

wall_ns=$((t1 - t0))
ns=$(join "$work/ns0" "$work/ns1" | awk '{s += $4 - $2} END {print s + 0}')
awk -v ticks=$((ticks1 - ticks0)) -v hz="$hz" -v ns="$ns" -v wall="$wall_ns" \
  -v bytes=$((bytes1 - bytes0)) -v rss="$rss" -v hwm="$hwm" -v threads="$threads" 'BEGIN {
  printf "sampled            %.1f s, %d threads\n", wall / 1e9, threads
  printf "sound paced        %.3f s of audio a second\n", bytes / 176400 / (wall / 1e9)
  printf "CPU (stat ticks)   %.3f %% of one core (%d ticks of 1/%d s)\n", ticks / hz / (wall / 1e9) * 100, ticks, hz
  printf "CPU (schedstat)    %.3f %% of one core (%.1f ms)\n", ns / wall * 100, ns / 1e6
  printf "resident memory    VmRSS %.1f MiB, VmHWM %.1f MiB (%d kB, %d kB)\n", rss / 1024, hwm / 1024, rss, hwm
}'
if [ -n "$threads_too" ]; then
  join "$work/ns0" "$work/ns1" | while read -r tid a ra b rb; do
    printf '  thread %-8s %8.3f %% of one core, %6.1f runs a second, waits in %s\n' "$tid" \
      "$(awk -v d=$((b - a)) -v w="$wall_ns" 'BEGIN {print d / w * 100}')" \
      "$(awk -v d=$((rb - ra)) -v w="$wall_ns" 'BEGIN {print d / w * 1e9}')" \
      "$(cat "/proc/$agent_pid/task/$tid/wchan" 2>/dev/null || echo '?')"
  done
fi
ok=1
