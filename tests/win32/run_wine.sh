#!/usr/bin/env bash
# Runs the wine host against Kfrasu.dll and the stand-in Kvkrnu.dll.
# Usage: run_wine.sh DIR   (DIR holds ras_win32_host.exe, Kfrasu.dll, Kvkrnu.dll)
set -euo pipefail

dir=${1:?usage: run_wine.sh DIR}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

for f in ras_win32_host.exe Kfrasu.dll Kvkrnu.dll; do
  [ -f "$dir/$f" ] || { echo "FAIL: $dir/$f is missing (build the Windows build first)"; exit 1; }
done

# The first wine call on a machine creates the prefix; do it apart from the test run.
prefix=${WINEPREFIX:-$HOME/.wine}
if [ ! -f "$prefix/system.reg" ]; then
  echo "creating the wine prefix $prefix"
  wineboot -i >/dev/null 2>&1 || true
fi

cd "$dir"
# A module that crashes or loops must fail the run, not stall it.
exec timeout --kill-after=10 "${RAS_WINE_TIMEOUT:-300}" wine ./ras_win32_host.exe
