# Shared by tools/demo.sh, tools/measure-idle.sh and tools/update-demo.sh
# (sourced, not run): the local service simulator and an agent enrolled
# with it. The caller sets `work` (a temporary folder) and `trusted` (where
# the simulator's CA goes in the system trust store) and calls sim_cleanup
# from its exit trap; die() comes from the caller.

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

# Trusts the simulator's CA certificate in the system trust store.
sim_trust() {
  cp "$work/pki/ca.pem" "$trusted"
  update-ca-certificates 2>/dev/null | tail -n 1
}

# Starts the agent (arguments: the executable, then VAR=VALUE settings for
# its environment) against the simulator and waits until it has connected.
sim_start_agent() {
  local exe=$1
  shift
  env "$@" "$exe" --config "$work/agent/config.dpapi" --server "$origin" \
    >"$work/agent.out" 2>"$work/agent.log" &
  agent_pid=$!
  for _ in $(seq 300); do
    kill -0 "$agent_pid" 2>/dev/null ||
      die "the agent ended (is another agent running on this machine?): $(cat "$work/agent.log")"
    if sim -sf "${api}pc/status" >/dev/null; then return 0; fi
    sleep 0.1
  done
  die "the agent did not connect; its log: $(tail -n 5 "$work/agent.log")"
}

# The device number of the first agent that enrolled with the simulator.
sim_device_number() {
  sim -s "${api%/api/v1/}/simulator/agents" | grep -o '"device_number":"[^"]*"' | head -n 1 |
    cut -d'"' -f4
}

# Stops the agent and the simulator and takes the CA out of the trust store.
sim_cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  if [ -f "$trusted" ]; then
    rm -f "$trusted"
    update-ca-certificates >/dev/null 2>&1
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
