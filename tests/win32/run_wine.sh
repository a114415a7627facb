#!/usr/bin/env bash
# Runs a test program of the Windows build (by default the wine host) against
# Kfrasu.dll and the stand-in Kvkrnu.dll.
# Usage: run_wine.sh DIR [PROGRAM [ARG...]]
#   DIR holds PROGRAM (default ras_win32_host.exe), Kfrasu.dll and Kvkrnu.dll.
#   An ARG that is an absolute path of this machine is handed over as Z:PATH.
set -euo pipefail

dir=${1:?usage: run_wine.sh DIR [PROGRAM [ARG...]]}
program=${2:-ras_win32_host.exe}
shift $(($# < 2 ? $# : 2))
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

args=()
for a in "$@"; do
  case $a in
    /*) args+=("Z:$a") ;;
    *) args+=("$a") ;;
  esac
done

for f in "$program" Kfrasu.dll Kvkrnu.dll; do
  [ -f "$dir/$f" ] || { echo "FAIL: $dir/$f is missing (build the Windows build first)"; exit 1; }
done

# The first wine call on a machine creates the prefix; do it apart from the test run,
# and once when several runs start together.
prefix=${WINEPREFIX:-$HOME/.wine}
if [ ! -f "$prefix/system.reg" ]; then
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      echo "creating the wine prefix $prefix"
      wineboot -i >/dev/null 2>&1 || true
    fi
  ) 9>"${TMPDIR:-/tmp}/ras_wine_prefix.$(id -u).lock"
fi

# Each run works in a directory of its own (programs write files in their
# working directory), so that runs side by side do not meet; the DLLs are
# found beside the program.
dir=$(cd "$dir" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ras_wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# A module that crashes or loops must fail the run, not stall it.
timeout --kill-after=10 "${RAS_WINE_TIMEOUT:-300}" wine "Z:$dir/$program" ${args[@]+"${args[@]}"}
