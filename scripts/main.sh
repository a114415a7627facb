#!/usr/bin/env bash
# The main job: installs what is missing, builds both builds, then describes
# Sun Raster files through the module's fltInfo.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh

out=build/main
rm -rf "$out"
mkdir -p "$out"
build/native/ras_describe --make "$out"
# A file from an independent codec as well, when one is at hand.
if command -v pnmtorast >/dev/null 2>&1 && command -v pgmramp >/dev/null 2>&1; then
  pgmramp -lr 40 10 | pnmtorast -rle >"$out/peer_ramp_rle.ras" 2>/dev/null || rm -f "$out/peer_ramp_rle.ras"
fi
echo "Sun Raster files described by fltInfo:"
build/native/ras_describe "$out"/*.ras
