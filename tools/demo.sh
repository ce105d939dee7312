#!/bin/bash
# Runs the agent's main job on this machine against the local service
# simulator: starts the simulator, trusts its CA certificate in the system
# trust store, starts the agent against it, activates the agent, uploads an
# announcement, plays it and prints the agent's status.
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

if [ -n "$stay" ]; then
  say "Running; try for example:"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}pc/status"
  echo "  curl -s -H 'X-Simulator-Token: $token' -X POST ${api}mp3/play-track -d '{\"track\":1}'"
  echo "  curl -s -H 'X-Simulator-Token: $token' ${api}sd/index"
  echo "Ctrl-C stops the agent and the simulator."
  wait "$agent_pid" || true
elif [ -n "$wav" ]; then
  # Let the announcement play to its end before the output is closed.
  for _ in $(seq 300); do
    sim -s "${api}pc/status" | grep -q '"voice":true' || break
    sleep 0.1
  done
  sleep 0.5
fi
