#!/bin/bash
# Runs the agent's main job on this machine against the local service
# simulator: starts the simulator, trusts its CA certificate in the system
# trust store, starts the agent against it, activates the agent, uploads an
# announcement, plays it and prints the agent's status. Then it schedules the
# announcement as a block in the next minute (Korea time), waits for that
# minute and shows that the block played by itself (the agent's status, and
# with --wav the sound output after that minute). Last it uploads the voice
# tracks that open and close an instant broadcast (3 and 5), sends another
# announcement as one and shows that it played. It ends with status 1 when
# the block or the broadcast did not play.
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
  sim_alsa_capture "$work" "$work/out.raw"
  cat "$work/asound.conf"
  agent_env=(ALSA_CONFIG_PATH="$work/asound.conf")
fi

say "Starting the agent: $agent --config $work/agent/config.dpapi --server $origin"
sim_start_agent "$agent" "${agent_env[@]}"
echo "enrolled as $(sim_device_number)"

say "POST ${api}pc/active"
sim -s -X POST "${api}pc/active" -H 'Content-Type: application/json' -d '{"active":true}'

# Makes the MP3 file $1 saying $2 (or, without espeak-ng, sox and lame,
# copies the test fixtures' speech there).
speak() {
  sim_speak "$1" "$2" "$build/fixtures/speech-44100-stereo.mp3"
  ls -l "$1"
}

say "Making an announcement"
track=$work/announcement.mp3
speak "$track" "Attention please. This announcement was uploaded through the local simulator."

say "POST ${api}mp3/send (track 1)"
sim -s -F track=1 -F "file=@$track;type=audio/mpeg" "${api}mp3/send"

say "POST ${api}mp3/play-track"
sim -s -X POST "${api}mp3/play-track" -d '{"mac":"demo","track":1}'

sleep 1
say "GET ${api}pc/status"
sim -s "${api}pc/status"

# The largest absolute sample value of the raw 16-bit PCM file $1 from byte
# $2 on.
pcm_peak() {
  tail -c +$(($2 + 1)) "$1" | od -An -v -td2 -w2 |
    awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { print m + 0 }'
}

# How many bytes of sound output are captured so far, rounded down to whole
# frames (0 without --wav).
wav_mark() {
  if [ -n "$wav" ] && [ -f "$work/out.raw" ]; then
    echo $(($(stat -c %s "$work/out.raw") / 4 * 4))
  else
    echo 0
  fi
}

# Once the voice has ended: whether the sound output after the mark $1 (from
# wav_mark), the moment named $2, holds what $3 names; fails when it is
# silent.
wav_heard() {
  local mark=$1 peak=0
  sim_wait_voice_end
  sleep 0.5
  if [ -f "$work/out.raw" ]; then
    peak=$(pcm_peak "$work/out.raw" "$mark")
  fi
  if [ "$peak" -gt 1000 ]; then
    echo "the sound output after $2 peaks at $peak (of 32767): $3 was heard"
  else
    echo "the sound output after $2 is silent (peak $peak)"
    return 1
  fi
}

say "Scheduling the announcement as a block in the next minute (Korea time)"
# The announcement ends first: from then on only the block makes voice play.
sim_wait_voice_end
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
mark=$(wav_mark)
played=$(sim_wait_voice_start $((at + 30))) || true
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
  wav_heard "$mark" "$hhmm KST" "the block" || failed=1
fi

say "Uploading the voice tracks that open and close an instant broadcast (3 and 5)"
speak "$work/opening.mp3" "Attention please."
speak "$work/closing.mp3" "Thank you."
for n in 3 5; do
  f=$work/opening.mp3
  [ "$n" = 3 ] || f=$work/closing.mp3
  echo "POST ${api}mp3/send (track $n)"
  code=$(sim -s -o "$work/send-$n.out" -w '%{http_code}' -F track=$n \
    -F "file=@$f;type=audio/mpeg" "${api}mp3/send")
  cat "$work/send-$n.out"
  [ "$code" = 200 ] || die "the agent refused voice track $n (HTTP $code)"
done

say "Making another announcement, for the instant broadcast"
speak "$work/instant.mp3" "This is an instant broadcast, sent through the local simulator."
sim_instant_body demo 1 5 "$work/instant.mp3" >"$work/instant.json" ||
  die "could not build the instant broadcast's body"

say "POST ${api}mp3/instant (times 1, gap_ds 5: half a second between track 3, the announcement and track 5)"
sim_wait_voice_end
mark=$(wav_mark)
code=$(sim -s -o "$work/instant-post.out" -w '%{http_code}' -X POST "${api}mp3/instant" \
  -H 'Content-Type: application/json' --data-binary "@$work/instant.json")
cat "$work/instant-post.out"
if [ "$code" = 202 ]; then
  if played=$(sim_wait_voice_start $(($(date +%s) + 10))); then
    echo "instant broadcast played: pc/status reported \"voice\":true at $played KST"
    if [ -n "$wav" ]; then
      wav_heard "$mark" "the broadcast was sent" "the broadcast" || failed=1
    fi
  else
    failed=1
    echo "the instant broadcast was queued but did not play within 10 seconds; the agent's status:"
    sim -s "${api}pc/status"
  fi
elif [ "$code" = 404 ]; then
  failed=1
  echo "this agent has no instant broadcasts (HTTP 404 for mp3/instant): build one that has them"
else
  failed=1
  echo "the agent refused the instant broadcast (HTTP $code)"
fi

if [ -n "$stay" ]; then
  say "Running; try for example:"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}pc/status"
  echo "  curl -s -H 'X-Simulator-Token: $token' -X POST ${api}mp3/play-track -d '{\"track\":1}'"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}sd/index"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}esp/audio-sched"
  echo "  curl -s -H 'X-Simulator-Token: $token' -X POST ${api}esp/audio-sched/run -d '{\"index\":0}'"
  echo "  curl -s -H 'X-Simulator-Token: $token' -X POST ${api}mp3/instant --data-binary @$work/instant.json"
  echo "or open the simulator's page: $(sed -n 's/.* page \(http:[^ ]*\).*/\1/p' "$work/simulator.out")"
  echo "Ctrl-C stops the agent and the simulator."
  wait "$agent_pid" || true
elif [ -n "$wav" ]; then
  # Let the sound play to its end before the output is closed.
  sim_wait_voice_end
  sleep 0.5
fi
[ -z "$failed" ] || exit 1
