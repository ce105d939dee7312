#!/bin/bash
# Runs the whole agent end to end against the local service simulator, on
# Linux and on Windows (under Wine), the way a shop PC meets it: installed,
# started, enrolled and activated; an announcement uploaded and played, a
# block scheduled a minute ahead that plays by itself, an instant broadcast
# (each time the agent's sound output must hold the uploaded file's own
# decoding, made by another decoder, at the agent's voice volume); the update
# source set through the setup page, an update to a newer build and the
# rollback of a broken one; the stop, and on Windows an upgrade with the
# installer and the uninstallation. On Windows the installer installs for
# the Wine user, into its own folder (%LOCALAPPDATA%\Programs\BELLVANE PC),
# and registers nothing for the whole machine.
#
#   tools/e2e.sh [--target linux|windows|both] [--build DIR] [--win-build DIR]
#
#   --target     which agent (default: both, side by side, each line
#                prefixed with its target)
#   --build DIR  the Linux build folder (default: build): the agent, the
#                simulator and bv-sound-match; the Windows run takes the
#                simulator and bv-sound-match from it as well
#   --win-build DIR
#                the Windows build folder (default: DIR-windows): the agent,
#                its installer and bv-tray-quit.exe
#   --built-file FILE
#                made once the newer build is made and the build folder is
#                back at its own version (or the run has ended): from then
#                on the run leaves the build folder alone, so other work may
#                use it
#
# The newer build (the version of the build folder with its last number
# raised by one) is made in the same build folder, which is left configured
# and built as it was. Run as root: the simulator's CA goes into the system
# trust store for the run (Wine's crypt32 reads it as well). Each step
# prints "ok: ..." as it passes; the first that fails ends the run with
# "FAILED: ..." and status 1. Whatever the run started is stopped, the trust
# store restored, and its logs stay in the temporary folder it names.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=both
build=
win_build=
built_file=
usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
# Every option takes a value.
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --target) target=$2 ;;
    --build) build=$(realpath -m "$2") ;;
    --win-build) win_build=$(realpath -m "$2") ;;
    --built-file) built_file=$(realpath -m "$2") ;;
    *) usage ;;
  esac
  shift 2
done
build=${build:-$root/build}
win_build=${win_build:-$build-windows}
case $target in
  linux | windows | both) ;;
  *) echo "--target is linux, windows or both, not $target" >&2; exit 2 ;;
esac

# Both targets: two runs of this script side by side (their minute waits
# overlap), each line marked with its target.
if [ "$target" = both ]; then
  declare -A runs
  trap 'kill -TERM "${runs[@]}" 2>/dev/null; wait' EXIT
  trap 'exit 130' INT TERM
  for t in linux windows; do
    "$0" --target "$t" --build "$build" --win-build "$win_build" > >(sed -u "s/^/[$t] /") 2>&1 &
    runs[$t]=$!
  done
  failed=
  for t in linux windows; do
    rc=0
    wait "${runs[$t]}" || rc=$?
    unset "runs[$t]"
    [ "$rc" = 0 ] || failed="$failed $t"
  done
  trap - EXIT
  sleep 0.2  # the prefixers' last lines
  [ -z "$failed" ] || { echo "FAILED:$failed" >&2; exit 1; }
  echo "ok: both targets passed"
  exit 0
fi

step() { printf '\n== %s\n' "$*"; }
ok() { echo "ok: $*"; }
die() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

# shellcheck source=tools/simulator-lib.sh
. "$root/tools/simulator-lib.sh"
sim_check_tools
for tool in cmake espeak-ng sox lame cmp; do
  command -v "$tool" >/dev/null || die "$tool is missing (tools/setup.sh installs it)"
done
simulator=$build/tools/simulator/bellvane-simulator
matcher=$build/tools/e2e/bv-sound-match
needed=("$simulator" "$matcher")
if [ "$target" = linux ]; then
  dir=$build
  built_exe=$build/src/bellvane-pc
  restore_targets=()
  needed+=("$built_exe")
else
  for tool in wine wineserver Xvfb x86_64-w64-mingw32-gcc; do
    command -v "$tool" >/dev/null || die "$tool is missing (tools/setup.sh installs it)"
  done
  dir=$win_build
  built_exe=$win_build/bin/bellvane-pc.exe
  installer=$win_build/installer/bellvane-pc-setup.exe
  tray_quit=$win_build/bin/bv-tray-quit.exe
  # The installer is made again with the agent of the build's version.
  restore_targets=(installer)
  needed+=("$built_exe" "$tray_quit")
fi
for f in "${needed[@]}"; do
  [ -f "$f" ] || die "$f is missing: build the Linux and Windows folders first (tools/test.sh)"
done
[ -f "$dir/CMakeCache.txt" ] || die "$dir is not a configured build folder"
version=$(sed -n 's/^BV_VERSION:STRING=//p' "$dir/CMakeCache.txt")
[[ $version =~ ^(.*[^0-9])?([0-9]+)$ ]] || die "the build's version \"$version\" ends in no number"
newer=${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 1))
broken=${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 2))

run_start=$(date +%s)
work=$(mktemp -d "/tmp/bellvane-e2e-$target.XXXXXX")
chmod 755 "$work"
trusted=/usr/local/share/ca-certificates/bellvane-e2e-$target-$$.crt
updates=$work/updates
sound=$work/sound.raw
mkdir -p "$updates" "$work/bin"
: >"$work/agent.log"
version_changed=
xvfb_pid=
install=

cleanup() {
  set +e
  if [ "$target" = linux ]; then
    [ -z "$install" ] || sim_stop_install_processes "$install"
  elif [ -n "${WINEPREFIX:-}" ]; then
    # Every Windows process of this run's own prefix.
    wineserver -k 2>/dev/null
  fi
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  sim_cleanup
  if [ -n "$version_changed" ]; then
    echo "configuring $dir back to $version"
    (build_agent "$version" "${restore_targets[@]}") >/dev/null 2>&1
  fi
  [ -z "$built_file" ] || touch "$built_file"
  echo "e2e: $target run of $(($(date +%s) - run_start)) s; logs and files are in $work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Configures the build folder for version $1 and builds the agent there
# (and the targets from $2 on).
build_agent() {
  version_changed=1
  cmake -S "$root" -B "$dir" -DBV_VERSION="$1" >>"$work/build.log" 2>&1 &&
    cmake --build "$dir" --target bellvane-pc "${@:2}" >>"$work/build.log" 2>&1 ||
    die "building $1 in $dir failed; see $work/build.log"
  [ "$1" != "$version" ] || version_changed=
}

# Waits (at most $2 seconds) until the process $1, a child of this shell,
# has ended, and sets child_rc to its exit status; fails when it still runs.
wait_child() {
  local deadline=$(($(date +%s) + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  child_rc=0
  wait "$1" || child_rc=$?
}

# How many times the agent $1 has connected to the simulator.
connections() { grep -c "agent $1 connected" "$work/simulator.log" || true; }

# The size of the captured sound output, in whole frames' bytes.
sound_mark() {
  local n=0
  [ ! -f "$sound" ] || n=$(stat -c %s "$sound")
  echo $((n / 4 * 4))
}

# Once the voice has ended: the sound output captured after the mark $1
# must hold the decoding $2 at the agent's voice volume; $3 names what
# played. The capture comes through buffers and a pipe, so it is tried a
# few times.
heard() {
  local gain out
  sim_wait_voice_end
  gain=$(awk -v v="$(sim_status_value tts_vol)" 'BEGIN { printf "%.2f", v / 100 }')
  for _ in $(seq 10); do
    sleep 1
    if out=$("$matcher" "$sound" "$2" --from "$1" --gain "$gain"); then
      ok "$3: $out"
      return 0
    fi
  done
  die "$3 is not in the sound output: $out"
}

# Makes the announcement $1.mp3 saying $2, and its decoding by lame (not
# the agent's decoder) as $1.raw.
announcement() {
  sim_speak "$work/$1.mp3" "$2"
  lame --quiet --decode -t "$work/$1.mp3" "$work/$1.raw"
}

# Uploads the file $2 as voice track $1 and checks that the agent stored
# it as it was sent.
upload() {
  local code
  code=$(sim -s -o "$work/send-$1.out" -w '%{http_code}' -F "track=$1" \
    -F "file=@$2;type=audio/mpeg" "${api}mp3/send")
  [ "$code" = 200 ] || die "mp3/send of track $1 answered $code: $(cat "$work/send-$1.out")"
  cmp -s "$2" "$install/data/tracks/track$1.mp3" ||
    die "the agent's track$1.mp3 differs from the upload"
}

# Waits until voice plays (at most $1 seconds from now); fails with $2.
voice_starts() {
  sim_wait_voice_start $(($(date +%s) + $1)) >/dev/null || die "$2; status: $(sim -s "${api}pc/status")"
}

# ---------------------------------------------------------------- targets
# Each target installs the agent, starts and stops it and runs its setup
# page in its own way; the rest of the run is the same.

# The browser the setup page opens: a stand-in that records its address
# (xdg-open on Linux; Wine's browser calls xdg-open as well).
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$@" >>"$work/browser-opened"
EOF
chmod +x "$work/bin/xdg-open"
sim_alsa_capture "$work" "$sound"
agent_env=(ALSA_CONFIG_PATH="$work/asound.conf" PATH="$work/bin:$PATH")

if [ "$target" = linux ]; then
  install=$work/install
  exe=$install/bellvane-pc
  start_limit=60

  install_agent() {
    mkdir -p "$install"
    cp "$built_exe" "$exe"
    ok "installed $exe (version $version)"
  }
  # Starts the installed agent (arguments from $1 on) with its output in
  # the run's logs; sets agent_pid.
  start_agent() {
    env "${agent_env[@]}" "$exe" "$@" >>"$work/agent.out" 2>>"$work/agent.log" &
    agent_pid=$!
  }
  # Starts the setup page of the installed agent; sets setup_pid.
  start_setup() {
    env "${agent_env[@]}" "$exe" --setup >"$work/setup.out" 2>"$work/setup.log" &
    setup_pid=$!
  }
  # Stops the agent this script started: SIGTERM, exit 0.
  stop_agent() {
    kill -TERM "$agent_pid"
    wait_child "$agent_pid" 15 || die "the agent did not end within 15 s of SIGTERM"
    agent_pid=
    [ "$child_rc" = 0 ] || die "the agent ended with exit status $child_rc after SIGTERM"
    ok "stopped with SIGTERM: exit 0"
  }
  # Stops the agent the updater started (not a child of this script): it
  # must end within 15 s and close its connection normally (code 1000).
  stop_installed_agent() {
    local pids closes
    mapfile -t pids < <(sim_install_pids "$install")
    [ ${#pids[@]} -gt 0 ] || die "no agent runs from $install"
    closes=$(grep -c "agent $device closed the connection (code 1000)" "$work/simulator.log" || true)
    kill -TERM "${pids[@]}"
    for _ in $(seq 150); do
      [ -n "$(sim_install_pids "$install")" ] || break
      sleep 0.1
    done
    [ -z "$(sim_install_pids "$install")" ] || die "the agent did not end within 15 s of SIGTERM"
    sleep 0.5
    [ "$(grep -c "agent $device closed the connection (code 1000)" "$work/simulator.log")" -gt "$closes" ] ||
      die "the agent ended without closing its connection normally"
    ok "stopped with SIGTERM: ended within 15 s, its connection closed normally (code 1000)"
  }
  make_broken() { printf '#!/bin/sh\nexit 1\n' >"$1"; }
  payload_name() { echo "bellvane-pc-$1"; }
else
  # The installer's default folder for the Wine user, known once the prefix
  # is made (install_agent): win_install in Windows' form, install in ours.
  win_install=
  export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  export HOME=$work/wine-home
  mkdir -p "$HOME"
  start_limit=120
  run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  class_key='HKCU\Software\Classes\bellvanepc'
  uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BELLVANE PC'

  # A display of its own and a fresh Wine prefix (made once the CA is
  # trusted: Wine takes the host's certificates into the prefix).
  start_wine() {
    Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -s "$work/display" ] && break
      sleep 0.1
    done
    [ -s "$work/display" ] || die "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=:$(cat "$work/display")
    mkdir -p "$WINEPREFIX"
    wineserver -p >"$work/wineserver.log" 2>&1 </dev/null ||
      die "wineserver did not start: $(cat "$work/wineserver.log")"
    wineboot -i >"$work/wineboot.log" 2>&1 </dev/null || die "wineboot failed; see $work/wineboot.log"
    # Wine's browser (behind the setup page's url.dll opener) is the
    # stand-in as well.
    wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/bin/xdg-open" \
      /f >>"$work/wineboot.log" 2>&1 </dev/null || die "cannot set Wine's browser"
    ok "Wine prefix $WINEPREFIX on display $DISPLAY"
  }
  # The text of the registry value $2 of the key $1 ("" for the key's
  # default value); fails when it is missing.
  reg_text() {
    local out
    if [ -z "$2" ]; then
      out=$(wine reg query "$1" /ve 2>/dev/null </dev/null) || return 1
    else
      out=$(wine reg query "$1" /v "$2" 2>/dev/null </dev/null) || return 1
    fi
    printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^ .*REG_SZ *//p' | head -n 1
  }
  # Whether the key $1 exists.
  reg_key() { wine reg query "$1" >/dev/null 2>&1 </dev/null; }
  # Nothing for the whole machine: the link class, the log-on start and the
  # uninstall entry are not in HKLM, and Program Files holds no BELLVANE PC.
  nothing_machine_wide() {
    local pf
    ! reg_key 'HKLM\Software\Classes\bellvanepc' || die "HKLM holds the bellvanepc class ($1)"
    ! reg_text 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' 'BELLVANE PC' >/dev/null ||
      die "HKLM's Run starts the agent ($1)"
    ! reg_key 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\BELLVANE PC' ||
      die "HKLM holds the uninstall entry ($1)"
    for pf in "$WINEPREFIX/drive_c/Program Files" "$WINEPREFIX/drive_c/Program Files (x86)"; do
      [ -z "$(find "$pf" -iname '*bellvane*' -print -quit 2>/dev/null)" ] ||
        die "$pf holds $(find "$pf" -iname '*bellvane*' -print -quit) ($1)"
    done
  }
  install_agent() {
    start_wine
    win_install=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null </dev/null | tr -d '\r')'\Programs\BELLVANE PC'
    install=$(winepath -u "$win_install" 2>/dev/null </dev/null)
    install=${install%/}
    exe=$install/bellvane-pc.exe
    [[ $win_install == [A-Z]:\\* && $install == "$WINEPREFIX"/* ]] ||
      die "no local application folder in the Wine prefix: \"$win_install\" ($install)"
    local rc=0 want="\"$win_install\\bellvane-pc.exe\""
    wine "$installer" /S "/SERVER=$origin" >"$work/install.log" 2>&1 </dev/null || rc=$?
    [ "$rc" = 0 ] || die "the installer ended with exit status $rc; see $work/install.log"
    [ -f "$exe" ] || die "the installer put no bellvane-pc.exe into $win_install"
    [ "$(tr -d '\r\n' <"$install/server-origin.txt")" = "$origin" ] ||
      die "server-origin.txt does not hold $origin"
    [ "$(reg_text "$run_key" 'BELLVANE PC')" = "$want" ] ||
      die "HKCU's Run holds \"$(reg_text "$run_key" 'BELLVANE PC')\", not $want"
    [ "$(reg_text "$class_key\\shell\\open\\command" '')" = "$want --protocol \"%1\"" ] ||
      die "the bellvanepc class opens \"$(reg_text "$class_key\\shell\\open\\command" '')\""
    [ "$(reg_text "$uninstall_key" QuietUninstallString)" = "\"$win_install\\uninstall.exe\" /S" ] ||
      die "the uninstall entry runs \"$(reg_text "$uninstall_key" QuietUninstallString)\""
    nothing_machine_wide installed
    ok "installed with $(basename "$installer") /S /SERVER=$origin into $win_install:" \
      "HKCU's Run, bellvanepc class and uninstall entry name it; nothing in HKLM or Program Files"
  }
  start_agent() {
    env "${agent_env[@]}" wine "$win_install\\bellvane-pc.exe" "$@" \
      >>"$work/agent.out" 2>>"$work/agent.log" </dev/null &
    agent_pid=$!
  }
  start_setup() {
    env "${agent_env[@]}" wine "$win_install\\bellvane-pc.exe" --setup \
      >"$work/setup.out" 2>"$work/setup.log" </dev/null &
    setup_pid=$!
  }
  # The tray's quit, sent by bv-tray-quit.exe, which reads the agent's exit
  # code (the agent need not be this script's child).
  tray_quit() {
    local out rc=0
    out=$(wine "$tray_quit" 15 2>&1 </dev/null) || rc=$?
    [ "$rc" = 0 ] || die "the tray's quit: $out"
    ok "stopped with the tray's quit: $out"
  }
  stop_agent() {
    tray_quit
    wait_child "$agent_pid" 15 || die "wine did not end within 15 s of the agent"
    agent_pid=
    [ "$child_rc" = 0 ] || die "wine ended with exit status $child_rc"
  }
  stop_installed_agent() { tray_quit; }
  make_broken() {
    printf 'int main(void) { return 1; }\n' | x86_64-w64-mingw32-gcc -x c -o "$1" - ||
      die "cannot build the broken payload"
  }
  payload_name() { echo "bellvane-pc-$1.exe"; }
fi

# ---------------------------------------------------------------- the run

step "Building $newer as the update ($dir)"
start=$(date +%s)
build_agent "$newer"
cp "$built_exe" "$updates/$(payload_name "$newer")"
build_agent "$version" "${restore_targets[@]}"
cp "$built_exe" "$updates/$(payload_name "$version")"
make_broken "$updates/$(payload_name "$broken")"
ok "built $newer and $version again in $(($(date +%s) - start)) s; $broken is a program that exits with 1"
[ -z "$built_file" ] || touch "$built_file"

step "Starting the simulator (download host for $updates)"
sim_start "$simulator" --updates-dir "$updates"
sim_trust >/dev/null
key=$("$root/tools/sign-update.sh" keygen "$work/signer.pem") || die "cannot make the signer's key"
# The installed version is offered first: the agent's own check at its start
# finds nothing newer, inside the update window as well.
sim_publish "$work/signer.pem" "$updates" "$(payload_name "$version")" "$version" >/dev/null
ok "simulator at $origin, its CA trusted; the manifest offers $version"

step "Installing"
install_agent

step "First start, enrolment, activation"
if [ "$target" = linux ]; then start_agent --server "$origin"; else start_agent; fi
sim_await_agent "$agent_pid" "$work/agent.log" "$start_limit"
device=$(sim_device_number || true)
[[ $device =~ ^PC-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$ ]] || die "no device number: \"$device\""
ok "enrolled as $device, connected (version $(sim_status_value version))"
code=$(sim -s -o "$work/active.out" -w '%{http_code}' -X POST "${api}pc/active" \
  -H 'Content-Type: application/json' -d '{"active":true}')
[ "$code" = 200 ] || die "pc/active answered $code: $(cat "$work/active.out")"
[ "$(sim_status_value active)" = true ] || die "not active: $(sim -s "${api}pc/status")"
[ -z "$(sim_status_value error)" ] || die "the agent reports an error: $(sim_status_value error)"
ok "activated: pc/status \"active\":true, no error"

step "Upload and play"
announcement track1 "This announcement was uploaded through the local simulator."
announcement opening "Attention please."
announcement closing "Thank you."
announcement instant "This is an instant broadcast."
upload 1 "$work/track1.mp3"
upload 3 "$work/opening.mp3"
upload 5 "$work/closing.mp3"
ok "uploaded tracks 1, 3 and 5 (mp3/send), stored as sent"
mark=$(sound_mark)
code=$(sim -s -o "$work/play.out" -w '%{http_code}' -X POST "${api}mp3/play-track" \
  -d '{"mac":"e2e","track":1}')
[ "$code" = 200 ] || die "mp3/play-track answered $code: $(cat "$work/play.out")"
voice_starts 10 "track 1 did not play"
heard "$mark" "$work/track1.raw" "track 1 played (mp3/play-track)"

step "A block scheduled a minute ahead"
sim_wait_voice_end
read -r at hhmm < <(sim_schedule_minute)
block="{\"start_hour\":$((10#${hhmm%:*})),\"start_min\":$((10#${hhmm#*:})),\"weekdays\":127,"
block+="\"items\":[{\"type\":0,\"track\":1}],\"after_play\":0}"
code=$(sim -s -o "$work/schedule.out" -w '%{http_code}' -X POST "${api}esp/audio-sched" \
  -H 'Content-Type: application/json' -d "{\"enable\":true,\"mac\":\"e2e\",\"blocks\":[$block]}")
[ "$code" = 200 ] || die "esp/audio-sched answered $code: $(cat "$work/schedule.out")"
echo "track 1 scheduled at $hhmm KST; waiting $((at - $(date +%s))) s"
while [ "$(date +%s)" -lt "$at" ]; do sleep 0.2; done
mark=$(sound_mark)
played=$(sim_wait_voice_start $((at + 30))) || die "the block of $hhmm KST did not play; $(grep 'schedule:' "$work/agent.log" | tail -n 3)"
heard "$mark" "$work/track1.raw" "the block of $hhmm KST played by itself at $played KST"

step "Instant broadcast"
sim_wait_voice_end
sim_instant_body e2e 1 5 "$work/instant.mp3" >"$work/instant.json"
mark=$(sound_mark)
code=$(sim -s -o "$work/instant.out" -w '%{http_code}' -X POST "${api}mp3/instant" \
  -H 'Content-Type: application/json' --data-binary "@$work/instant.json")
[ "$code" = 202 ] || die "mp3/instant answered $code: $(cat "$work/instant.out")"
voice_starts 10 "the instant broadcast did not play"
heard "$mark" "$work/instant.raw" "the instant broadcast played (between tracks 3 and 5)"

step "Stop"
sim_wait_voice_end
stop_agent

step "The update source, through the setup page"
manifest_url=$origin/downloads/pc/manifest.json
start_setup
page=
for _ in $(seq $((start_limit * 5))); do
  page=$(sed -n 's|.*setup: page at \(http://127\.0\.0\.1:[0-9]*\).*|\1|p' "$work/setup.log" \
    "$install/data/agent.log" 2>/dev/null | tail -n 1 || true)
  [ -z "$page" ] || break
  kill -0 "$setup_pid" 2>/dev/null || die "--setup ended: $(tail -n 5 "$work/setup.log")"
  sleep 0.2
done
[ -n "$page" ] || die "--setup logged no page address: $(tail -n 5 "$work/setup.log")"
curl -sf "$page/" >"$work/setup-page.html" || die "GET $page/ failed"
# The value of the form's field $1 on the page.
field() {
  tr '\n' ' ' <"$work/setup-page.html" | grep -o "<input[^>]*name=\"$1\"[^>]*>" | head -n 1 |
    sed -n 's/.* value="\([^"]*\)".*/\1/p' || true
}
csrf=$(field csrf)
[ -n "$csrf" ] || die "the setup page has no csrf value"
[ "$(field server_url)" = "$origin" ] || die "the setup page shows the server \"$(field server_url)\""
code=$(curl -s -o "$work/setup-saved.html" -w '%{http_code}' --data-urlencode "csrf=$csrf" \
  --data-urlencode "server_url=$origin" --data-urlencode "update_manifest_url=$manifest_url" \
  --data-urlencode "update_public_key=$key" "$page/")
[ "$code" = 200 ] && grep -q 'Settings saved' "$work/setup-saved.html" ||
  die "saving the setup page answered $code: $(cat "$work/setup-saved.html")"
wait_child "$setup_pid" 15 || die "--setup did not end after the save"
[ "$child_rc" = 0 ] || die "--setup ended with exit status $child_rc: $(tail -n 5 "$work/setup.log")"
ok "saved through $page (csrf from the page): update_manifest_url $manifest_url and the signer's key; --setup ended with 0"

step "Start again; update to $newer"
start_agent
sim_await_agent "$agent_pid" "$work/agent.log" "$start_limit"
state=
for _ in $(seq 150); do
  state=$(sim_status_value update_status)
  case $state in up_to_date | error) break ;; esac
  sleep 0.2
done
[ "$state" = up_to_date ] || die "the agent's own check: update_status \"$state\" $(sim_status_value error)"
ok "started again as $(sim_status_value version); its own check of the configured source: up_to_date"
sim_publish "$work/signer.pem" "$updates" "$(payload_name "$newer")" "$newer" >/dev/null
before=$(connections "$device")
sim_update_now >/dev/null
wait_child "$agent_pid" 120 ||
  die "the agent did not end its run for the updater: $(sim_status_value update_status) $(sim_status_value error)"
agent_pid=
[ "$child_rc" = 0 ] || die "the agent ended with exit status $child_rc for the update"
for _ in $(seq 300); do
  [ "$(connections "$device")" -gt "$before" ] && [ "$(sim_status_value version)" = "$newer" ] && break
  sleep 0.2
done
[ "$(sim_status_value version)" = "$newer" ] || die "no agent answers as $newer; $(tail -n 5 "$work/agent.log")"
sim_wait_removed "$exe.previous" 20 || die "$exe.previous is still there after the health window"
cmp -s "$exe" "$updates/$(payload_name "$newer")" || die "$exe is not the $newer payload"
[ ! -e "$exe.update" ] || die "$exe.update is left"
ok "pc/update-now: the agent ended with 0, $newer answers, $(basename "$exe") is its payload, no .previous after the health window"

step "A broken $broken is offered and rolled back"
sim_publish "$work/signer.pem" "$updates" "$(payload_name "$broken")" "$broken" >/dev/null
before=$(connections "$device")
sim_update_now >/dev/null
sim_wait_served "$(payload_name "$broken")" 60 || die "the agent did not fetch $broken"
for _ in $(seq 600); do
  [ "$(connections "$device")" -gt "$before" ] && [ "$(sim_status_value version)" = "$newer" ] && break
  sleep 0.2
done
[ "$(connections "$device")" -gt "$before" ] || die "no agent connected again after $broken"
[ "$(sim_status_value version)" = "$newer" ] || die "the agent answers as \"$(sim_status_value version)\""
cmp -s "$exe" "$updates/$(payload_name "$newer")" || die "$exe is not $newer again"
sim_wait_removed "$exe.previous" 5 || die "$exe.previous is left"
ok "the updater rolled back: $newer connected again from the same bytes, no .previous left"
# Still offered: the restored agent's own check at its start skips it, as it
# rolled back here (inside the update window too, where it would install).
state=
for _ in $(seq 150); do
  state=$(sim_status_value update_status)
  case $state in up_to_date | waiting | error) break ;; esac
  sleep 0.2
done
[ "$state" = up_to_date ] || die "the restored agent's own check: update_status \"$state\" $(sim_status_value error)"
for _ in $(seq 25); do
  grep -q "update $broken skipped" "$install/data/agent.log" && break
  sleep 0.2
done
grep -q "update $broken skipped" "$install/data/agent.log" ||
  die "the restored agent logged no skip of $broken: $(grep 'update' "$install/data/agent.log" | tail -n 3)"
[ ! -e "$exe.update" ] || die "$exe.update is left"
ok "$broken, offered still, is skipped by the restored agent's own check (update_status up_to_date)"

step "Stop"
sim_wait_voice_end
stop_installed_agent

if [ "$target" = windows ]; then
  step "The installer again, without /D= (an upgrade's road)"
  cp "$install/config.dpapi" "$work/config.dpapi.before"
  rc=0
  wine "$installer" /S >"$work/upgrade.log" 2>&1 </dev/null || rc=$?
  [ "$rc" = 0 ] || die "the installer ended with exit status $rc; see $work/upgrade.log"
  cmp -s "$exe" "$built_exe" || die "$exe is not the installer's $version"
  cmp -s "$install/config.dpapi" "$work/config.dpapi.before" || die "the upgrade changed config.dpapi"
  nothing_machine_wide upgraded
  ok "the installer found $win_install and replaced the executable ($version); config.dpapi unchanged"

  step "Uninstall"
  rc=0
  # Run in place (_?=FOLDER, unquoted and last, as NSIS reads it): wine
  # quotes an argument with a blank, so the folder goes as arguments split
  # at its blanks, which wine joins with one each.
  read -ra in_place <<<"_?=$win_install"
  wine "$win_install\\uninstall.exe" /S "${in_place[@]}" >"$work/uninstall.log" 2>&1 </dev/null ||
    rc=$?
  [ "$rc" = 0 ] || die "the uninstaller ended with exit status $rc"
  [ ! -e "$exe" ] || die "bellvane-pc.exe is still installed"
  [ -f "$install/config.dpapi" ] && [ -d "$install/data" ] ||
    die "the uninstaller removed the configuration or the data folder"
  cmp -s "$install/config.dpapi" "$work/config.dpapi.before" || die "the uninstaller changed config.dpapi"
  ! reg_text "$run_key" 'BELLVANE PC' >/dev/null && ! reg_key "$class_key" &&
    ! reg_key "$uninstall_key" || die "the uninstaller left HKCU entries"
  nothing_machine_wide uninstalled
  ok "uninstalled silently: bellvane-pc.exe and the HKCU entries gone, config.dpapi and data/ kept"
fi

step "All steps passed"
