#!/usr/bin/env bash
# Runs the fault sweep's transcript natively and through the DLL under wine
# and requires the two to be the same line for line.
# Usage: compare_sweep.sh NATIVE_PROGRAM WIN32_BIN_DIR
set -euo pipefail

native=${1:?usage: compare_sweep.sh NATIVE_PROGRAM WIN32_BIN_DIR}
bin=${2:?usage: compare_sweep.sh NATIVE_PROGRAM WIN32_BIN_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ras_sweep.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The native side always with guard bytes; the wine side with whatever guard
# the environment asks for.
env -u KV_GUARD_PAGES "$native" >"$work/native.txt" || { echo "FAIL: the native sweep failed"; exit 1; }
bash "$here/run_wine.sh" "$bin" ras_win32_journal_sweep.exe >"$work/dll.txt" || {
  echo "FAIL: the sweep through the DLL failed"
  exit 1
}
runs=$(grep -c '^== ' "$work/native.txt" || true)
[ "$runs" -gt 0 ] || { echo "FAIL: the native sweep ran nothing"; exit 1; }
if ! diff -u "$work/native.txt" "$work/dll.txt" >"$work/diff"; then
  echo "FAIL: the DLL's transcript differs from the native one (--- native, +++ DLL); first differences:"
  head -60 "$work/diff"
  exit 1
fi
echo "PASS: $runs runs, $(wc -l <"$work/native.txt") lines, the same through the DLL as natively"
