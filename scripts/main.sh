#!/usr/bin/env bash
# The main job: installs what is missing, builds both builds, then converts the
# project's sample images to Sun Raster (plain and run-length) and back to PNG
# through the module, with the command-line host rasconv.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh

bash tools/rasconv/demo.sh build/native
