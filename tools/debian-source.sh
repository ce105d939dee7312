# Shared by the tools/build-*-windows.sh scripts (sourced, not run): fetches
# and unpacks a Debian source package, and the steps around a build from it.
#
#   fetch_debian_source PACKAGE SCRATCH   -> unpacked into SCRATCH/src/PACKAGE
#   begin_windows_build WHAT PACKAGE      -> sets prefix (absolute), jobs and
#                                            scratch (removed at exit), and
#                                            enters the unpacked source
#   build_step NAME COMMAND...            -> runs COMMAND with its output in
#                                            scratch/NAME.log, shown on failure
#
# The source comes from the Debian archive this machine's apt is already
# configured for: the machine's own "deb" entries become "deb-src" entries of
# a private apt configuration in SCRATCH (nothing of the system's apt set-up
# is changed, no root needed). Every file is checked by apt against the
# signed index.

fetch_debian_source() {
  pkg=$1
  scratch=$2
  # deb-src entries from the machine's configured archives: one-line entries
  # of /etc/apt/sources.list and *.list, deb822 stanzas of *.sources.
  mkdir -p "$scratch/apt/sources.list.d" "$scratch/apt/lists/partial" \
    "$scratch/apt/cache/archives/partial" "$scratch/src"
  : >"$scratch/apt/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$scratch/apt/sources.list"
  done
  n=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    awk '
      /^[Tt]ypes:/ {
        found = 0
        for (i = 2; i <= NF; i++) if ($i == "deb") found = 1
        print (found ? "Types: deb-src" : "Types: none"); next
      }
      { print }
    ' "$f" >"$scratch/apt/sources.list.d/machine-$n.sources"
  done
  if ! grep -qs '^deb-src\|^Types: deb-src' "$scratch/apt/sources.list" \
    "$scratch/apt/sources.list.d/"*.sources; then
    echo "no apt archive is configured on this machine; cannot fetch the $pkg source" >&2
    return 1
  fi

  # An archive without source indexes only costs a warning.
  _apt_private update >"$scratch/apt-update.log" 2>&1 || {
    cat "$scratch/apt-update.log" >&2
    echo "apt-get update of the source indexes reported errors; trying anyway" >&2
  }
  # The newest version first; an update archive may list a version whose
  # files it no longer holds, so the release's own version comes next.
  # The archive does not carry the upstream signature (.orig.tar.*.asc) that
  # the .dsc lists, so apt reports its download as failed; every other file
  # must be there.
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  for want in "$pkg" ${codename:+"$pkg/$codename"}; do
    rm -f "$scratch/src/"*
    (cd "$scratch/src" && _apt_private source --download-only "$want") \
      >"$scratch/source.log" 2>&1 || true
    dsc=$(ls "$scratch/src/${pkg}"_*.dsc 2>/dev/null | head -n 1)
    [ -n "$dsc" ] || continue
    complete=yes
    for f in $(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$dsc"); do
      case $f in *.asc) continue ;; esac
      [ -f "$scratch/src/$f" ] || complete=no
    done
    [ "$complete" = yes ] || continue
    (cd "$scratch/src" && dpkg-source --no-check -x "$dsc" "$pkg" >/dev/null)
    return 0
  done
  cat "$scratch/apt-update.log" "$scratch/source.log" >&2
  echo "could not download the $pkg source package" >&2
  return 1
}

_apt_private() {
  apt-get -q \
    -o Dir::Etc::SourceList="$scratch/apt/sources.list" \
    -o Dir::Etc::SourceParts="$scratch/apt/sources.list.d" \
    -o Dir::State::Lists="$scratch/apt/lists" \
    -o Dir::Cache="$scratch/apt/cache" \
    -o APT::Sandbox::User="$(id -un)" \
    "$@"
}

begin_windows_build() {
  mkdir -p "$prefix"
  prefix=$(cd "$prefix" && pwd)
  jobs=$(nproc)
  [ "$jobs" -gt 2 ] && jobs=2
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/bv-$2.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT INT TERM
  echo "building $1 for Windows into $prefix (scratch $scratch)"
  fetch_debian_source "$2" "$scratch"
  cd "$scratch/src/$2"
}

build_step() {
  step=$1
  shift
  "$@" >"$scratch/$step.log" 2>&1 || {
    tail -n 60 "$scratch/$step.log" >&2
    exit 1
  }
}
