#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the named stages need, idempotently: the Debian packages that
# their presets list in CMakePresets.json (vendor.ffiref.packages, following
# inherits), and npm ci where a preset names an npm folder. Only missing
# packages are installed, so a second run takes a second.
#
# usage: scripts/install-deps.sh STAGE...   a workflow or configure preset each
#        scripts/install-deps.sh --list     the valid names
#        scripts/install-deps.sh --help
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
presets=$root/CMakePresets.json

usage() { awk 'NR > 2 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_install() {
  echo "install-deps: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  # Another install may hold dpkg's lock (two stages set up at once): wait for it.
  # The lists' lock has no timeout of its own: try again while it is held.
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -q && break
    [ "$attempt" -lt 10 ] && sleep 15
  done
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$@"
}

# Reading the presets takes CMake; a bare machine gets it first.
command -v cmake >/dev/null || { echo "install-deps: cmake is needed to read CMakePresets.json"; apt_install cmake; }

valid_names() {
  (cd "$root" && { cmake --workflow --list-presets; cmake --list-presets=configure; }) |
    sed -n 's/^  "\([^"]*\)".*/\1/p' | sort -u
}

case "${1:-}" in
  -h | --help) usage; echo; echo "names: $(valid_names | tr '\n' ' ')"; exit 0 ;;
  --list) valid_names; exit 0 ;;
  "") usage >&2; exit 2 ;;
esac

valid=$(valid_names)
for name in "$@"; do
  grep -qx -- "$name" <<<"$valid" || {
    echo "install-deps: unknown stage '$name'; valid: $(tr '\n' ' ' <<<"$valid")" >&2
    exit 2
  }
done

requirements=$(cmake -DPRESETS="$presets" -DNAMES="$(IFS=';'; echo "$*")" \
  -P "$root/cmake/PresetRequirements.cmake")
missing=()
for package in $(sed -n 's/^packages //p' <<<"$requirements"); do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

# npm ci only where node_modules is missing or older than the lock file.
for folder in $(sed -n 's/^npm //p' <<<"$requirements"); do
  # Debian's nodejs needs its npm package; a nodejs that ships npm already does not.
  command -v npm >/dev/null || apt_install npm
  if [ ! "$root/$folder/node_modules/.package-lock.json" -nt "$root/$folder/package-lock.json" ]; then
    echo "install-deps: npm ci in $folder"
    (cd "$root/$folder" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
