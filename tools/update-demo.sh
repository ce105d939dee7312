#!/bin/bash
# Shows the agent's self-update on this machine, with the local service
# simulator as the download host. It makes a signer's key, builds the agent
# as 1.0.25 with that key and the host localhost:PORT built in, installs it
# in a temporary folder and builds 1.0.26 as the update, signed into the
# simulator's updates folder. It starts the simulator and the installed
# agent, asks for the update (pc/update-now) and follows the agent until
# 1.0.26 answers; after the updater's 8-second health window the backup
# (.previous) must be gone and the installed file must be the update. Then a
# broken 1.0.27 (a script that exits at once) is offered: the updater must
# roll back, so that 1.0.26 runs again from the same bytes, and skip 1.0.27
# in its own check.
#
#   tools/update-demo.sh [--build DIR] [--port N]
#
#   --build DIR  the build folder it configures and builds in (default:
#                build-update-demo)
#   --port N     the simulator's HTTPS port, built into the agents as their
#                update host localhost:N (default: 9643)
#
# Linux only, as root (the simulator's CA goes into the system trust store
# for the run). It ends with status 0 only when every check passed; the
# processes it started (the relaunched agents are found by their install
# folder) and the trust store are cleaned up in any case, and the logs stay
# in the temporary folder it names.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build='build-update-demo'
port=9643
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
  echo "bad port $port" >&2
  exit 2
fi
build=$(realpath -m "$build")

say() { printf '\n== %s\n' "$*"; }
die() { printf 'update-demo: %s\n' "$*" >&2; exit 1; }

# shellcheck source=tools/simulator-lib.sh
. "$root/tools/simulator-lib.sh"
sim_check_tools
for tool in cmake ninja openssl cmp; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

# Inside the update window (04:00-05:00 Korea time, 19:00-20:00 UTC) the
# agents' own checks would install what they find before they are asked.
if [ "$(date -u +%H)" = 19 ]; then
  die "the update window (04:00-05:00 Korea time) is open; run the demo outside it"
fi

work=$(mktemp -d /tmp/bellvane-update-demo.XXXXXX)
trusted=/usr/local/share/ca-certificates/bellvane-simulator-update-demo.crt
install=$work/install
updates=$work/updates
exe=$install/bellvane-pc
signer=$work/signer.pem
mkdir -p "$install" "$updates"

cleanup() {
  set +e
  sim_stop_install_processes "$install"
  sim_cleanup
  echo "update-demo: logs and files are in $work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failed=
# Runs the command from $2 on and reports it under the description $1; a
# failure fails the demo at the end.
check() {
  local what=$1
  shift
  if "$@"; then
    echo "  ok: $what"
  else
    echo "  FAILED: $what"
    failed=1
  fi
}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
fi

# Configures the build folder for version $1 with the demo's update source
# and builds the targets from $2 on.
build_version() {
  local version=$1
  shift
  echo "cmake -S $root -B $build -DBV_VERSION=$version -DBV_UPDATE_PUBLIC_KEY=$key" \
    "-DBV_UPDATE_HOST=localhost:$port -DBV_TESTS=OFF -DBV_SIMULATOR=ON"
  cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DBV_VERSION="$version" \
    -DBV_UPDATE_PUBLIC_KEY="$key" -DBV_UPDATE_HOST="localhost:$port" -DBV_TESTS=OFF \
    -DBV_SIMULATOR=ON >"$work/cmake-$version.log" 2>&1 ||
    die "configuring failed; see $work/cmake-$version.log"
  echo "cmake --build $build --target $*"
  cmake --build "$build" --target "$@" >"$work/build-$version.log" 2>&1 ||
    die "the build failed; see $work/build-$version.log"
  tail -n 1 "$work/build-$version.log"
}

# Waits (at most $2 seconds) until none of the processes from $3 on runs,
# printing the agent's update status as it changes; fails on "error".
wait_ended() {
  local deadline=$(($(date +%s) + $1)) last='' state pid alive
  shift
  while [ "$(date +%s)" -lt "$deadline" ]; do
    alive=
    for pid; do
      readlink "/proc/$pid/exe" >/dev/null 2>&1 && alive=1
    done
    [ -n "$alive" ] || return 0
    state=$(sim_status_value update_status)
    if [ -n "$state" ] && [ "$state" != "$last" ]; then
      echo "  update_status $state"
      last=$state
      [ "$state" != error ] || die "the update check failed: $(sim_status_value error)"
    fi
    sleep 0.2
  done
  die "the agent did not end its run for the updater within $1 seconds; its log: $(tail -n 5 "$work/agent.log")"
}

# Waits (at most $1 seconds) until the agent's check has come to a rest
# (waiting, up_to_date or error) and prints that status.
wait_settled() {
  local deadline=$(($(date +%s) + $1)) state=''
  while [ "$(date +%s)" -lt "$deadline" ]; do
    state=$(sim_status_value update_status)
    case $state in waiting | up_to_date | error) break ;; esac
    sleep 0.2
  done
  echo "$state"
}

say "Making the update signer's key ($signer)"
key=$("$root/tools/sign-update.sh" keygen "$signer")
echo "public key $key"

say "Building the agent 1.0.25 with this key and the update host localhost:$port"
build_version 1.0.25 bellvane-pc bellvane-simulator
simulator=$build/tools/simulator/bellvane-simulator
cp "$build/src/bellvane-pc" "$exe"
echo "installed as $exe"

say "Building the agent 1.0.26 as the update"
build_version 1.0.26 bellvane-pc
cp "$build/src/bellvane-pc" "$updates/bellvane-pc-1.0.26"

say "Starting the simulator as the download host (updates from $updates)"
sim_start "$simulator" --https-port "$port" --updates-dir "$updates"
cat "$work/simulator.out"
sim_publish "$signer" "$updates" bellvane-pc-1.0.26 1.0.26

say "Trusting the simulator's CA certificate (system trust store)"
sim_trust

say "GET https://localhost:$port/downloads/pc/manifest.json"
curl -sS --fail "https://localhost:$port/downloads/pc/manifest.json" ||
  die "the simulator does not serve the manifest"

say "Starting the installed agent: $exe --config $work/agent/config.dpapi --server $origin"
sim_start_agent "$exe"
echo "enrolled as $(sim_device_number); version $(sim_status_value version)," \
  "update_status $(sim_status_value update_status)"

say "Updating to 1.0.26"
sim_update_now
wait_ended 180 "$agent_pid"
echo "  the 1.0.25 agent has ended its run"
check "the agent restarted as 1.0.26" sim_wait_version 1.0.26 60
check "the simulator served the 1.0.26 payload" sim_wait_served bellvane-pc-1.0.26 0
echo "  waiting for the updater's 8-second health window"
check "$exe.previous is removed after the health window" sim_wait_removed "$exe.previous" 20
check "$exe holds the 1.0.26 payload" cmp -s "$exe" "$updates/bellvane-pc-1.0.26"
check "no $exe.update is left" test ! -e "$exe.update"

say "Offering a broken 1.0.27 (a script that exits at once)"
printf '#!/bin/sh\nexit 1\n' >"$updates/bellvane-pc-1.0.27"
sim_publish "$signer" "$updates" bellvane-pc-1.0.27 1.0.27
mapfile -t running < <(sim_install_pids "$install")
[ ${#running[@]} -gt 0 ] || die "no agent runs from $install"
sim_update_now
wait_ended 180 "${running[@]}"
echo "  the 1.0.26 agent has ended its run"
check "the simulator served the 1.0.27 payload" sim_wait_served bellvane-pc-1.0.27 0
check "the updater rolled back: 1.0.26 runs again" sim_wait_version 1.0.26 60
check "$exe holds the 1.0.26 bytes again" cmp -s "$exe" "$updates/bellvane-pc-1.0.26"
check "no $exe.previous is left" sim_wait_removed "$exe.previous" 5
# The restored agent checks at its start and is offered 1.0.27 again: it
# rolled back here, so the automatic check skips it (pc/update-now would
# install it again).
state=$(wait_settled 30)
echo "  the restored agent's own check: update_status $state"
check "the restored agent skips 1.0.27 (update_status up_to_date)" test "$state" = up_to_date
check "no $exe.update is left" test ! -e "$exe.update"

if [ -n "$failed" ]; then
  say "Some checks failed"
  exit 1
fi
say "All checks passed"
