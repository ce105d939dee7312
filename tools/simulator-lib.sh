# Shared by tools/demo.sh, tools/measure-idle.sh, tools/update-demo.sh and
# tools/e2e.sh (sourced, not run): the local service simulator and an agent
# enrolled with it. The caller sets `work` (a temporary folder) and
# `trusted` (where the simulator's CA goes in the system trust store) and
# calls sim_cleanup from its exit trap; die() comes from the caller.

sim_pid= agent_pid=

# Root and the programs the runs need.
sim_check_tools() {
  [ "$(id -u)" = 0 ] || die "run as root: the simulator's CA goes into the system trust store"
  command -v update-ca-certificates >/dev/null || die "update-ca-certificates is missing (package ca-certificates)"
  command -v curl >/dev/null || die "curl is missing"
}

# sim_check_tools, and the two executables of the build folder $1; sets
# simulator and agent.
sim_check_prerequisites() {
  sim_check_tools
  simulator=$1/tools/simulator/bellvane-simulator
  agent=$1/src/bellvane-pc
  for exe in "$simulator" "$agent"; do
    [ -x "$exe" ] || die "$exe is missing; build it: cmake --build $1 --target bellvane-pc bellvane-simulator"
  done
}

# Starts the simulator $1 (on free ports; further options from $2 on, which
# may name ports of their own); sets origin, api and token.
sim_start() {
  "$1" --https-port 0 --http-port 0 --pki-dir "$work/pki" "${@:2}" \
    >"$work/simulator.out" 2>"$work/simulator.log" &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q 'device API' "$work/simulator.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || die "the simulator ended: $(cat "$work/simulator.log")"
    sleep 0.1
  done
  origin=$(sed -n 's/.*server origin \(https:[^ ]*\).*/\1/p' "$work/simulator.out")
  api=$(sed -n 's/.*device API \(http:[^ ]*\).*/\1/p' "$work/simulator.out")
  token=$(sed -n 's/.*API token \([0-9a-f]*\).*/\1/p' "$work/simulator.out")
  [ -n "$token" ] || die "the simulator printed no API token"
}

# A request to the simulator's loopback port, with its per-run token.
sim() { curl -H "X-Simulator-Token: $token" "$@"; }

# update-ca-certificates, one run at a time: runs side by side (the two
# targets of tools/e2e.sh) each add and remove a certificate of their own.
sim_update_trust() {
  if command -v flock >/dev/null; then
    flock /tmp/bellvane-simulator-trust.lock update-ca-certificates "$@"
  else
    update-ca-certificates "$@"
  fi
}

# Trusts the simulator's CA certificate in the system trust store.
sim_trust() {
  cp "$work/pki/ca.pem" "$trusted"
  sim_update_trust 2>/dev/null | tail -n 1
}

# Starts the agent (arguments: the executable, then VAR=VALUE settings for
# its environment) against the simulator and waits until it has connected.
sim_start_agent() {
  local exe=$1
  shift
  env "$@" "$exe" --config "$work/agent/config.dpapi" --server "$origin" \
    >"$work/agent.out" 2>"$work/agent.log" &
  agent_pid=$!
  sim_await_agent "$agent_pid" "$work/agent.log"
}

# Waits (at most $3 seconds, default 30) until an agent answers through the
# simulator; fails when the process $1, whose log is the file $2, ends
# first.
sim_await_agent() {
  local deadline=$(($(date +%s) + ${3:-30}))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    kill -0 "$1" 2>/dev/null ||
      die "the agent ended (is another agent running on this machine?): $(tail -n 20 "$2")"
    if sim -sf "${api}pc/status" >/dev/null; then return 0; fi
    sleep 0.1
  done
  die "the agent did not connect; its log: $(tail -n 5 "$2")"
}

# The device number of the first agent that enrolled with the simulator.
sim_device_number() {
  sim -s "${api%/api/v1/}/simulator/agents" | grep -o '"device_number":"[^"]*"' | head -n 1 |
    cut -d'"' -f4
}

# The member $1 of the connected agent's pc/status, a string without its
# quotes ("" when no agent answers).
sim_status_value() {
  { sim -s "${api}pc/status" 2>/dev/null | grep -o "\"$1\":\(\"[^\"]*\"\|[^,}]*\)" | head -n 1 |
    cut -d: -f2- | sed 's/^"\(.*\)"$/\1/'; } || true
}

# Waits (at most 30 seconds) until no voice clip is current or queued.
sim_wait_voice_end() {
  for _ in $(seq 300); do
    sim -s "${api}pc/status" | grep -q '"voice":true' || return 0
    sleep 0.1
  done
}

# Waits until pc/status reports voice playing, at most until the moment $1
# (seconds since 1970); prints the Korea time it did, or fails.
sim_wait_voice_start() {
  while [ "$(date +%s)" -lt "$1" ]; do
    if sim -s "${api}pc/status" | grep -q '"voice":true'; then
      date -u -d "@$(($(date +%s) + 9 * 3600))" +%H:%M:%S
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Makes the MP3 file $1 saying $2: 44,100 Hz stereo, so that the agent plays
# it without resampling. Without espeak-ng, sox and lame it copies the file
# $3 instead, when given.
sim_speak() {
  if command -v espeak-ng >/dev/null && command -v sox >/dev/null &&
    command -v lame >/dev/null; then
    espeak-ng -v en -s 150 -w "${1%.mp3}-voice.wav" "$2"
    # The right channel quieter than the left: a swap would show.
    sox "${1%.mp3}-voice.wav" -r 44100 "${1%.mp3}.wav" remix 1 1v0.6
    lame --quiet "${1%.mp3}.wav" "$1"
  elif [ -n "${3:-}" ] && [ -f "$3" ]; then
    cp "$3" "$1"
  else
    die "need espeak-ng, sox and lame${3:+, or $3}"
  fi
}

# Writes the ALSA configuration $1, in which the default device writes its
# sound, raw, into the pipe of the command $2 (for ALSA_CONFIG_PATH, which
# replaces the system's configuration).
sim_alsa_config() {
  cat >"$1" <<EOC
pcm.!default {
  type file
  slave.pcm { type null }
  file "|exec $2"
  format "raw"
}
EOC
}

# Writes $1/asound.conf (sim_alsa_config), in which the agent's sound goes
# at real time to the end of the raw file $2 (44,100 Hz 16-bit stereo):
# ALSA's null device keeps no time, so a pipe takes the sound at the rate a
# sound card would (176,400 bytes a second). An output opened anew adds to
# the file, so that a size taken before a sound stays its start.
sim_alsa_capture() {
  cat >"$1/pace.sh" <<'EOC'
out=$1
while :; do
  n=$(dd bs=17640 count=1 iflag=fullblock status=none | tee -a "$out" | wc -c)
  [ "$n" -gt 0 ] || break
  sleep 0.1
done
EOC
  sim_alsa_config "$1/asound.conf" "/bin/sh $1/pace.sh $2"
}

# The processes running a program of the folder $1 (an agent, its updater
# copy, an agent the updater started).
sim_install_pids() {
  local p path
  for p in /proc/[0-9]*; do
    path=$(readlink "$p/exe" 2>/dev/null) || continue
    case $path in "$1"/*) echo "${p#/proc/}" ;; esac
  done
}

# Ends what runs from the folder $1: SIGTERM, and after 5 seconds SIGKILL.
sim_stop_install_processes() {
  local pids
  mapfile -t pids < <(sim_install_pids "$1")
  [ ${#pids[@]} -gt 0 ] || return 0
  echo "stopping what runs from $1: ${pids[*]}"
  kill -TERM "${pids[@]}" 2>/dev/null
  for _ in $(seq 50); do
    [ -n "$(sim_install_pids "$1")" ] || return 0
    sleep 0.1
  done
  mapfile -t pids < <(sim_install_pids "$1")
  [ ${#pids[@]} -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null
}

# Offers the payload $3 of the simulator's updates folder $2 as version $4:
# signs it with the key $1 into manifest.json, which is replaced at once.
sim_publish() {
  "$(dirname "${BASH_SOURCE[0]}")/sign-update.sh" sign "$1" "$4" "$origin/downloads/pc/$3" \
    "$2/$3" >"$2/manifest.json.new"
  mv "$2/manifest.json.new" "$2/manifest.json"
  echo "manifest.json: $(cat "$2/manifest.json")"
}

# Asks the agent for an update; ends the run when it refuses.
sim_update_now() {
  local code
  echo "POST ${api}pc/update-now"
  code=$(sim -s -o "$work/update-now.out" -w '%{http_code}' -X POST "${api}pc/update-now")
  cat "$work/update-now.out"
  echo
  case $code in
    200) ;;
    404) die "this agent has no pc/update-now (HTTP 404): build it from a checkout with the self-update" ;;
    *) die "the agent refused pc/update-now (HTTP $code)" ;;
  esac
}

# Waits (at most $2 seconds) until an agent answers with version $1 through
# the simulator; prints when.
sim_wait_version() {
  local start
  start=$(date +%s)
  local deadline=$((start + $2))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if [ "$(sim_status_value version)" = "$1" ]; then
      echo "  $1 answers pc/status ($(($(date +%s) - start)) s), update_status $(sim_status_value update_status)"
      return 0
    fi
    sleep 0.2
  done
  echo "  no agent answered as $1 within $2 seconds; the agent's log:"
  tail -n 5 "$work/agent.log"
  return 1
}

# Waits (at most $2 seconds) until the simulator has served the update file
# $1.
sim_wait_served() {
  local deadline=$(($(date +%s) + $2))
  until grep -q "update file /downloads/pc/$1 -> 200" "$work/simulator.log"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Waits (at most $2 seconds) until the file $1 is gone.
sim_wait_removed() {
  local deadline=$(($(date +%s) + $2))
  while [ -e "$1" ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.2; done
  [ ! -e "$1" ]
}

# Stops the agent and the simulator and takes the CA out of the trust store.
sim_cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  if [ -f "$trusted" ]; then
    rm -f "$trusted"
    sim_update_trust >/dev/null 2>&1
    # It rebuilds the bundle, but leaves the certificate's links in
    # /etc/ssl/certs (its name and its hash) behind when nothing was added.
    local pem
    pem=$(basename "$trusted" .crt).pem
    if [ -L "/etc/ssl/certs/$pem" ] && [ ! -e "/etc/ssl/certs/$pem" ]; then
      find /etc/ssl/certs -maxdepth 1 -type l -lname "$pem" -delete
      rm -f "/etc/ssl/certs/$pem"
    fi
  fi
  return 0
}

# The minute a block scheduled now should start in: the next one, or the one
# after when fewer than 10 seconds are left before it (the agent looks for
# due blocks in the first seconds of a minute, and the schedule has to reach
# it before). $1: the current time in seconds since 1970 (default: now).
# Prints the minute's start in seconds since 1970 and its Korea time
# (UTC+9 all year) as HH:MM.
sim_schedule_minute() {
  local now=${1:-$(date +%s)}
  local at=$(((now / 60 + 1) * 60))
  [ $((at - now)) -ge 10 ] || at=$((at + 60))
  echo "$at $(date -u -d "@$((at + 9 * 3600))" +%H:%M)"
}

# The JSON body of an instant broadcast (mp3/instant) on one line: mac $1
# (letters, digits and . _ : -), times $2, gap_ds $3 (whole numbers, which
# the agent checks further) and the files from $4 on, each in base64
# (standard alphabet, padded, unwrapped). Prints nothing and fails when an
# argument does not fit or a file cannot be read.
sim_instant_body() {
  if [ $# -lt 4 ]; then
    echo "usage: sim_instant_body MAC TIMES GAP_DS FILE..." >&2
    return 2
  fi
  local mac=$1 times=$2 gap=$3 files='' sep='' b64 f
  shift 3
  if ! [[ $mac =~ ^[A-Za-z0-9._:-]+$ ]]; then
    echo "sim_instant_body: the mac may hold only letters, digits and . _ : -" >&2
    return 2
  fi
  if ! [[ $times =~ ^(0|[1-9][0-9]*)$ && $gap =~ ^(0|[1-9][0-9]*)$ ]]; then
    echo "sim_instant_body: times and gap_ds must be whole numbers" >&2
    return 2
  fi
  for f in "$@"; do
    b64=$(base64 -w0 -- "$f") || return 1
    files+="$sep\"$b64\""
    sep=,
  done
  printf '{"mac":"%s","times":%s,"gap_ds":%s,"files":[%s]}\n' "$mac" "$times" "$gap" "$files"
}
