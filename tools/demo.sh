#!/bin/bash
# Runs the agent's main job on this machine against the local service
# simulator: starts the simulator, trusts its CA certificate in the system
# trust store, starts the agent against it, activates the agent, uploads an
# announcement, plays it and prints the agent's status. Then it schedules the
# announcement as a block in the next minute (Korea time), waits for that
# minute and shows that the block played by itself (the agent's status, and
# with --wav the sound output after that minute); it ends with status 1 when
# the block did not play.
#
#   tools/demo.sh [--build DIR] [--wav FILE] [--stay]
#
#   --build DIR  the build folder holding src/bellvane-pc and
#                tools/simulator/bellvane-simulator (default: build)
#   --wav FILE   send the agent's sound to FILE instead of the sound card,
#                through ALSA's own configuration (for machines without one)
#   --stay       keep the simulator and the agent running until Ctrl-C, to
#                go on with curl
#
# Linux only, as root (the system trust store is changed for the run and
# restored at the end). Everything else lives in a temporary folder, whose
# logs are kept.
set -euo pipefail

build=build
wav=
stay=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --wav) wav=$(realpath -m "$2"); shift 2 ;;
    --stay) stay=1; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

# A 32-bit little-endian number as 4 bytes.
le32() {
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}
say() { printf '\n== %s\n' "$*"; }
# Korea time (UTC+9 all year) of a moment in seconds since 1970, in the
# format $2.
kst() { date -u -d "@$(($1 + 9 * 3600))" "+$2"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# shellcheck source=tools/simulator-lib.sh
. "$(dirname "$0")/simulator-lib.sh"
sim_check_prerequisites "$build"

work=$(mktemp -d /tmp/bellvane-demo.XXXXXX)
trusted=/usr/local/share/ca-certificates/bellvane-simulator-demo.crt
cleanup() {
  set +e
  sim_cleanup
  if [ -n "$wav" ] && [ -f "$work/out.raw" ]; then
    # The raw PCM (44,100 Hz, 16-bit little-endian stereo) behind a WAV header.
    n=$(stat -c %s "$work/out.raw")
    { printf 'RIFF'; le32 $((36 + n)); printf 'WAVEfmt '; le32 16
      printf '\x01\x00\x02\x00'; le32 44100; le32 176400; printf '\x04\x00\x10\x00'
      printf 'data'; le32 "$n"; cat "$work/out.raw"; } >"$wav"
    echo "demo: the agent's sound output is in $wav"
  fi
  echo "demo: logs and files are in $work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Starting the simulator"
sim_start "$simulator"
cat "$work/simulator.out"

say "Trusting the simulator's CA certificate (system trust store)"
sim_trust

agent_env=()
if [ -n "$wav" ]; then
  say "Sending the sound to $wav through ALSA's configuration ($work/asound.conf)"
  # ALSA's null device keeps no time: the pipe takes the sound at the rate
  # a sound card would (176,400 bytes a second) and stores it.
  cat >"$work/pace.sh" <<'EOF'
out=$1
: >"$out"
while :; do
  n=$(dd bs=17640 count=1 iflag=fullblock status=none | tee -a "$out" | wc -c)
  [ "$n" -gt 0 ] || break
  sleep 0.1
done
EOF
  cat >"$work/asound.conf" <<EOF
pcm.!default {
  type file
  slave.pcm { type null }
  file "|exec /bin/sh $work/pace.sh $work/out.raw"
  format "raw"
}
EOF
  cat "$work/asound.conf"
  agent_env=(ALSA_CONFIG_PATH="$work/asound.conf")
fi

say "Starting the agent: $agent --config $work/agent/config.dpapi --server $origin"
sim_start_agent "$agent" "${agent_env[@]}"
sim -s "${api%/api/v1/}/simulator/agents" >"$work/agents.json"
echo "enrolled as $(grep -o '"device_number":"[^"]*"' "$work/agents.json" | head -n 1 | cut -d'"' -f4)"

say "POST ${api}pc/active"
sim -s -X POST "${api}pc/active" -H 'Content-Type: application/json' -d '{"active":true}'

say "Making an announcement"
track=$work/announcement.mp3
if command -v espeak-ng >/dev/null && command -v lame >/dev/null; then
  espeak-ng -v en -s 150 -w "$work/announcement.wav" \
    "Attention please. This announcement was uploaded through the local simulator."
  lame --quiet "$work/announcement.wav" "$track"
elif [ -f "$build/fixtures/speech-44100-stereo.mp3" ]; then
  cp "$build/fixtures/speech-44100-stereo.mp3" "$track"
else
  die "need espeak-ng and lame, or the test fixtures in $build/fixtures"
fi
ls -l "$track"

say "POST ${api}mp3/send (track 1)"
sim -s -F track=1 -F "file=@$track;type=audio/mpeg" "${api}mp3/send"

say "POST ${api}mp3/play-track"
sim -s -X POST "${api}mp3/play-track" -d '{"mac":"demo","track":1}'

sleep 1
say "GET ${api}pc/status"
sim -s "${api}pc/status"

# Waits (at most 30 seconds) until no voice clip is current or queued.
wait_voice_end() {
  for _ in $(seq 300); do
    sim -s "${api}pc/status" | grep -q '"voice":true' || return 0
    sleep 0.1
  done
}

# The largest absolute sample value of the raw 16-bit PCM file $1 from byte
# $2 on.
pcm_peak() {
  tail -c +$(($2 + 1)) "$1" | od -An -v -td2 -w2 |
    awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { print m + 0 }'
}

say "Scheduling the announcement as a block in the next minute (Korea time)"
# The announcement ends first: from then on only the block makes voice play.
wait_voice_end
read -r at hhmm < <(sim_schedule_minute "$(date +%s)")
block="{\"start_hour\":$((10#${hhmm%:*})),\"start_min\":$((10#${hhmm#*:})),\"weekdays\":127,"
block+="\"items\":[{\"type\":0,\"track\":1}],\"after_play\":0}"
echo "POST ${api}esp/audio-sched"
code=$(sim -s -o "$work/schedule-post.out" -w '%{http_code}' -X POST "${api}esp/audio-sched" \
  -H 'Content-Type: application/json' -d "{\"enable\":true,\"blocks\":[$block]}")
cat "$work/schedule-post.out"
[ "$code" = 200 ] || die "the agent refused the schedule (HTTP $code)"
echo "scheduled track 1 at $hhmm KST, every day"

say "GET ${api}esp/audio-sched"
sim -s "${api}esp/audio-sched"

say "Waiting for $hhmm KST (the agent looks for due blocks in the minute's first seconds)"
while [ "$(date +%s)" -lt "$at" ]; do sleep 0.2; done
mark=0
if [ -n "$wav" ] && [ -f "$work/out.raw" ]; then
  mark=$(($(stat -c %s "$work/out.raw") / 4 * 4))
fi
played=
while [ "$(date +%s)" -lt $((at + 30)) ]; do
  if sim -s "${api}pc/status" | grep -q '"voice":true'; then
    played=$(kst "$(date +%s)" %H:%M:%S)
    break
  fi
  sleep 0.2
done
failed=
if [ -n "$played" ]; then
  echo "block played by itself: pc/status reported \"voice\":true at $played KST"
else
  failed=1
  due=$(grep "schedule: block 0 due at $(kst "$at" %Y%m%d%H%M)" "$work/agent.log" || true)
  if [ -n "$due" ]; then
    echo "the block did not play: the agent found it due but only logged it:"
    echo "  $due"
  else
    echo "the block did not play, and the agent logged nothing about it; its status:"
    sim -s "${api}pc/status"
  fi
fi
if [ -n "$wav" ]; then
  wait_voice_end
  sleep 0.5
  peak=0
  if [ -f "$work/out.raw" ]; then
    # An output opened anew starts its file afresh.
    [ "$(stat -c %s "$work/out.raw")" -ge "$mark" ] || mark=0
    peak=$(pcm_peak "$work/out.raw" "$mark")
  fi
  if [ "$peak" -gt 1000 ]; then
    echo "the sound output after $hhmm KST peaks at $peak (of 32767): the block was heard"
  else
    echo "the sound output after $hhmm KST is silent (peak $peak)"
    failed=1
  fi
fi

if [ -n "$stay" ]; then
  say "Running; try for example:"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}pc/status"
  echo "  curl -s -H 'X-Simulator-Token: $token' -X POST ${api}mp3/play-track -d '{\"track\":1}'"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}sd/index"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}esp/audio-sched"
  echo "  curl -s -H 'X-Simulator-Token: $token' -X POST ${api}esp/audio-sched/run -d '{\"index\":0}'"
  echo "or open the simulator's page: $(sed -n 's/.* page \(http:[^ ]*\).*/\1/p' "$work/simulator.out")"
  echo "Ctrl-C stops the agent and the simulator."
  wait "$agent_pid" || true
elif [ -n "$wav" ]; then
  # Let the sound play to its end before the output is closed.
  wait_voice_end
  sleep 0.5
fi
[ -z "$failed" ] || exit 1
