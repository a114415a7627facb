#!/usr/bin/env bash
# CI stage: the native test programs built without sanitizers (build/native)
# run under valgrind, every leak and every memory error failing the stage:
# the GoogleTest binaries (unit, kernel, fault tests) and the fuzz seed
# replays. Bounded: each program gets VALGRIND_TIMEOUT seconds.
#   BUILD_DIR              build directory (default build/native)
#   JOBS                   parallel build jobs (default 2)
#   VALGRIND_TIMEOUT       seconds per program (default 300)
#   VALGRIND_GTEST_FILTER  a gtest filter for the GoogleTest binaries (default all)
# RAS_UNDER_VALGRIND=1 is exported so that tests with long property loops can
# shorten them.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/native}
JOBS=${JOBS:-2}
LIMIT=${VALGRIND_TIMEOUT:-300}

command -v valgrind >/dev/null 2>&1 || { echo "stage-valgrind: valgrind is not installed" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAS_SANITIZE=OFF
cmake --build "$BUILD" -j"$JOBS"

export RAS_UNDER_VALGRIND=1
export RAS_SOURCE_DIR="$ROOT"
# shellcheck disable=SC2054  # the commas belong to valgrind options
VG=(valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect
    --show-leak-kinds=definite,indirect --track-origins=yes --quiet)
failed=0
ran=0

run() {
  local name=$1
  shift
  echo "== valgrind $name"
  ran=$((ran + 1))
  if ! timeout "$LIMIT" "${VG[@]}" "$@"; then
    echo "stage-valgrind: $name FAILED" >&2
    failed=$((failed + 1))
  fi
}

# GoogleTest binaries, wherever their directories put them.
while IFS= read -r bin; do
  args=()
  if [ -n "${VALGRIND_GTEST_FILTER:-}" ]; then args+=("--gtest_filter=$VALGRIND_GTEST_FILTER"); fi
  run "$(basename "$bin")" "$bin" "${args[@]}"
done < <(find "$BUILD/tests" -maxdepth 2 -type f -perm -u+x -name '*_tests' 2>/dev/null | sort)

# Fuzz seed and finding replays.
for bin in "$BUILD"/fuzz/*_replay; do
  [ -x "$bin" ] || continue
  target=$(basename "$bin" _replay)
  run "$target replay" "$bin" "$ROOT/fuzz/corpus/$target" "$ROOT/fuzz/crashers/$target"
done
# rasconv's, with their seeds and findings in tools/fuzz/.
for bin in "$BUILD"/tools/fuzz/*_replay; do
  [ -x "$bin" ] || continue
  target=$(basename "$bin" _replay)
  run "$target replay" "$bin" "$ROOT/tools/fuzz/corpus/$target" "$ROOT/tools/fuzz/crashers/$target"
done
# The gdk-pixbuf loader's, with its seeds and findings in tools/gdk-pixbuf/fuzz/.
for bin in "$BUILD"/tools/gdk-pixbuf/*_replay; do
  [ -x "$bin" ] || continue
  target=$(basename "$bin" _replay)
  run "$target replay" "$bin" "$ROOT/tools/gdk-pixbuf/fuzz/corpus/$target" "$ROOT/tools/gdk-pixbuf/fuzz/crashers/$target"
done

if [ "$ran" -eq 0 ]; then
  echo "stage-valgrind: no test programs found in $BUILD" >&2
  exit 1
fi
echo "stage-valgrind: $ran programs, $failed failed"
[ "$failed" -eq 0 ]
