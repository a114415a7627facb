#!/usr/bin/env bash
# CI stage: the native tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan, then every native CTest suite run
# there (unit, kernel, tool, fault tests and the fuzz seed replays).
# clang is used when present, else gcc.
#   BUILD_DIR      build directory (default build/asan)
#   JOBS           parallel jobs (default 2)
#   STAGE_TIMEOUT  seconds for the whole ctest run (default 1800)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/asan}
JOBS=${JOBS:-2}

if command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  CC=clang CXX=clang++
else
  CC=gcc CXX=g++
fi
echo "stage-sanitize: $CXX, build in $BUILD"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DRAS_SANITIZE=ON
cmake --build "$BUILD" -j"$JOBS"

# Any report stops the program with a failing status.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks inside third-party libraries (scripts/lsan.supp) are not ours to fix.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0}

cd "$BUILD"
timeout "${STAGE_TIMEOUT:-1800}" ctest --output-on-failure -j"$JOBS" -LE win32
