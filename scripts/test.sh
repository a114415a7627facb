#!/usr/bin/env bash
# The one test command: installs what is missing, builds the Windows and the
# native build, runs every test. The output ends with ctest's summary.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh

# ------------------------------------------------------------------ later stages
# Stages that run before the final ctest go here (each must fail the script on
# a failure), e.g. a sanitizer build (-DRAS_SANITIZE=ON in build/sanitize),
# valgrind over the unit tests, a short fuzz smoke run.
# ------------------------------------------------------------------ end of later stages

# Last: every registered test of the native build (unit, kernel, tool, wine).
cd build/native
ctest --output-on-failure -j2
