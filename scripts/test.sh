#!/usr/bin/env bash
# The one test command: installs what is missing, builds the Windows and the
# native build, runs every test. The output ends with ctest's summary.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh
# Known faults, each planted alone in a copy of the module, must fail the
# tests they name (build/plants; the module and its tests only).
bash scripts/plant-faults.sh

# ------------------------------------------------------------------ later stages
# Each stage fails the script on a failure.
bash scripts/stage-sanitize.sh    # the native suites under ASan + UBSan (build/asan)
bash scripts/stage-valgrind.sh    # the native unit suites and fuzz replays under memcheck
bash scripts/stage-m32.sh         # the module built -m32 -msse2: unit, kernel, fault tests, fuzz replays under ASan + UBSan
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/stage-fuzz.sh   # each fuzzer for a bounded time
# ------------------------------------------------------------------ end of later stages

# Last: every registered test of the native build (unit, kernel, tool, wine).
cd build/native
ctest --output-on-failure -j2
