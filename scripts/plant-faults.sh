#!/usr/bin/env bash
# The fault-planting check: each plant in tests/plants/*.patch is a known
# fault, applied alone to a copy of the module's sources; the copy is built in
# builds of its own (native: the module and its tests; Windows: Kfrasu.dll
# only), and the tests the plant names must fail, or the target it names must
# fail to build. A plant that is not caught, or that no longer applies to the
# code (its context must match exactly), fails the check: update the plant
# with the change that moved it. Before the plants, the same tests must pass
# and the same targets build on the copy as it is.
#
# A plant's head, before its diff (lines that patch ignores):
#   # plant: NAME            one line on what the fault is follows on "# what:"
#   # what: TEXT
#   # targets: T...          native targets that its tests need built
#   # fails: TEST...         registered CTest names (native build) that must fail
#   # build-fails: T PATTERN Windows target T must fail to build, its output
#                            matching the extended regex PATTERN
#
# Usage: bash scripts/plant-faults.sh [NAME...]   (default: every plant)
#        bash scripts/plant-faults.sh --discover NAME
#   --discover applies the one plant, builds every native target and runs
#   every registered test, and lists those that fail: what a plant's
#   "# fails:" may name.
#        bash scripts/plant-faults.sh --refresh
#   --refresh writes each plant's diff anew against the code as it is (the
#   same lines, at their new places), for plants whose lines moved; a plant
#   whose lines changed must be written again by hand.
#   PLANTS_BUILD  work directory (default build/plants): src/ (the copy),
#                 native/ and win32/ (configured once, then rebuilt as needed)
#   JOBS          parallel build jobs (default 2)
# Prints PASS or FAIL per plant, then a summary; exits 1 when a plant is not
# caught or does not apply.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${PLANTS_BUILD:-$root/build/plants}
jobs=${JOBS:-2}
plants_dir=$root/tests/plants
module_rel=api/filters/ras/common
copy=$work/src
native=$work/native
win32=$work/win32
log=$work/log
mkdir -p "$copy/$module_rel" "$log"
start=$(date +%s)

say() { printf '%s\n' "$*"; }

# The copy made the same as the module's sources, file by file; a file that
# differs is copied anew (a fresh time stamp, so that it is rebuilt).
sync_copy() {
  local f
  for f in "$root/$module_rel"/*; do
    [ -f "$f" ] || continue
    cmp -s "$f" "$copy/$module_rel/${f##*/}" || cp "$f" "$copy/$module_rel/${f##*/}"
  done
  for f in "$copy/$module_rel"/*; do
    [ -e "$root/$module_rel/${f##*/}" ] || rm -f "$f"
  done
}

# The value of a head field of a plant: everything after "# field:" (fields may repeat).
field() { sed -n "s/^# $2: *//p" "$1" | tr '\n' ' ' | sed 's/ *$//'; }

if [ "${1:-}" = --refresh ]; then
  for p in "$plants_dir"/*.patch; do
    tmp=$(mktemp -d)
    mkdir -p "$tmp/a/$module_rel" "$tmp/b/$module_rel"
    cp "$root/$module_rel"/* "$tmp/a/$module_rel/"
    cp "$root/$module_rel"/* "$tmp/b/$module_rel/"
    if patch -p1 -d "$tmp/b" --fuzz=0 --silent --no-backup-if-mismatch <"$p" >/dev/null 2>&1; then
      { sed -n '/^# /p' "$p"
        (cd "$tmp" && diff -ru a b | grep -v '^diff -ru' | sed -E 's/^(---|\+\+\+) ([^\t]*)\t.*/\1 \2/') || true
      } >"$p.new"
      mv "$p.new" "$p"
      say "refreshed ${p#"$root"/}"
    else
      say "FAIL ${p#"$root"/}: does not apply; write it again"
    fi
    rm -rf "$tmp"
  done
  exit 0
fi

discover=0
if [ "${1:-}" = --discover ]; then
  discover=1
  shift
  [ $# -eq 1 ] || { say "usage: plant-faults.sh --discover NAME"; exit 2; }
fi
plants=()
if [ $# -gt 0 ]; then
  for name in "$@"; do plants+=("$plants_dir/$name.patch"); done
else
  plants=("$plants_dir"/*.patch)
fi
for p in "${plants[@]}"; do
  [ -f "$p" ] || { say "FAIL ${p##*/}: no such plant"; exit 1; }
done

# ------------------------------------------------------------------ builds of the copy
sync_copy
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAS_BUILD_TOOLS=OFF \
    -DRAS_MODULE_DIR="$copy/$module_rel" >"$log/configure-native.txt" 2>&1 ||
    { cat "$log/configure-native.txt"; exit 1; }
fi
need_win32=0
for p in "${plants[@]}"; do [ -n "$(field "$p" build-fails)" ] && need_win32=1; done
if [ "$need_win32" = 1 ] && [ ! -f "$win32/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DRAS_MODULE_DIR="$copy/$module_rel" >"$log/configure-win32.txt" 2>&1 ||
    { cat "$log/configure-win32.txt"; exit 1; }
fi

if [ "$discover" = 1 ]; then
  p=${plants[0]}
  patch -p1 -d "$copy" --fuzz=0 --no-backup-if-mismatch <"$p"
  if cmake --build "$native" -j"$jobs" >"$log/discover-build.txt" 2>&1; then
    ctest --test-dir "$native" -j"$jobs" --timeout 300 >"$log/discover-tests.txt" 2>&1 || true
    say "tests that fail with ${p##*/}:"
    sed -n '/The following tests FAILED:/,/^Errors/s/^[[:space:]]*[0-9]* - \(.*\)$/  \1/p' "$log/discover-tests.txt"
  else
    tail -30 "$log/discover-build.txt"
    say "the native build fails with ${p##*/}"
  fi
  sync_copy
  exit 0
fi

# Every target and test the plants name, on the copy as it is.
all_targets=() all_tests=() all_win32=()
for p in "${plants[@]}"; do
  read -r -a t <<<"$(field "$p" targets)"
  read -r -a f <<<"$(field "$p" fails)"
  all_targets+=("${t[@]}")
  all_tests+=("${f[@]}")
  bf=$(field "$p" build-fails)
  [ -n "$bf" ] && all_win32+=("${bf%% *}")
done
mapfile -t all_targets < <(printf '%s\n' "${all_targets[@]}" | sort -u)
mapfile -t all_tests < <(printf '%s\n' "${all_tests[@]}" | sort -u)

build_native() {  # targets...
  [ $# -eq 0 ] && return 0
  cmake --build "$native" -j"$jobs" --target "$@"
}

say "plant-faults: the copy as it is"
if ! build_native "${all_targets[@]}" >"$log/baseline-build.txt" 2>&1; then
  tail -30 "$log/baseline-build.txt"
  say "FAIL baseline: the module's tests do not build"
  exit 1
fi
for t in ${all_win32[@]+"${all_win32[@]}"}; do
  cmake --build "$win32" -j"$jobs" --target "$t" >"$log/baseline-win32.txt" 2>&1 ||
    { tail -30 "$log/baseline-win32.txt"; say "FAIL baseline: $t does not build"; exit 1; }
done
# Only registered tests can be run (GoogleTest cases are registered once
# their program is built); a name that is none fails its plant below.
registered=$(ctest --test-dir "$native" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
is_registered() { grep -qxF "$1" <<<"$registered"; }
known=()
for t in ${all_tests[@]+"${all_tests[@]}"}; do is_registered "$t" && known+=("$t"); done
all_tests=(${known[@]+"${known[@]}"})
if [ ${#all_tests[@]} -gt 0 ]; then
  regex="^($(printf '%s|' "${all_tests[@]}" | sed 's/|$//; s/[.+]/\\&/g'))\$"
  if ! ctest --test-dir "$native" -j"$jobs" -R "$regex" --output-on-failure >"$log/baseline-tests.txt" 2>&1; then
    tail -40 "$log/baseline-tests.txt"
    say "FAIL baseline: the named tests do not all pass without a plant"
    exit 1
  fi
fi

# ------------------------------------------------------------------ the plants
caught=0 missed=0
for p in "${plants[@]}"; do
  name=$(field "$p" plant)
  [ -n "$name" ] || name=${p##*/}
  what=$(field "$p" what)
  sync_copy
  if ! patch -p1 -d "$copy" --dry-run --fuzz=0 --silent <"$p" >"$log/$name-patch.txt" 2>&1; then
    say "FAIL $name: the plant no longer applies to the code; update ${p#"$root"/}"
    cat "$log/$name-patch.txt"
    missed=$((missed + 1))
    continue
  fi
  patch -p1 -d "$copy" --fuzz=0 --silent --no-backup-if-mismatch <"$p"
  read -r -a targets <<<"$(field "$p" targets)"
  read -r -a tests <<<"$(field "$p" fails)"
  bf=$(field "$p" build-fails)
  verdict=PASS why=()
  if [ ${#tests[@]} -eq 0 ] && [ -z "$bf" ]; then verdict=FAIL why+=("it names no test and no target"); fi
  for t in ${tests[@]+"${tests[@]}"}; do
    is_registered "$t" || { verdict=FAIL why+=("$t is no registered test"); }
  done
  if [ -n "$bf" ]; then
    target=${bf%% *} pattern=${bf#* }
    if cmake --build "$win32" -j"$jobs" --target "$target" >"$log/$name-win32.txt" 2>&1; then
      verdict=FAIL why+=("$target built")
    elif ! grep -Eq "$pattern" "$log/$name-win32.txt"; then
      verdict=FAIL why+=("$target failed to build, but not with /$pattern/ (see ${log#"$root"/}/$name-win32.txt)")
    else
      why+=("$target does not build: $(grep -Eo "$pattern" "$log/$name-win32.txt" | sort -u | tr '\n' ' ')")
    fi
  fi
  if [ ${#tests[@]} -gt 0 ]; then
    if ! build_native "${targets[@]}" >"$log/$name-build.txt" 2>&1; then
      verdict=FAIL why+=("the native tests do not build (see ${log#"$root"/}/$name-build.txt)")
    else
      failed=() passed=()
      for t in "${tests[@]}"; do
        is_registered "$t" || continue
        if ctest --test-dir "$native" -R "^$(sed 's/[.+]/\\&/g' <<<"$t")\$" --output-on-failure \
          >"$log/$name-$t.txt" 2>&1; then
          passed+=("$t")
        else
          failed+=("$t")
        fi
      done
      [ ${#failed[@]} -gt 0 ] && why+=("failed: ${failed[*]}")
      [ ${#passed[@]} -gt 0 ] && verdict=FAIL why+=("passed: ${passed[*]}")
    fi
  fi
  say "$verdict $name ($what): $(printf '%s; ' "${why[@]}" | sed 's/; $//')"
  if [ "$verdict" = PASS ]; then caught=$((caught + 1)); else missed=$((missed + 1)); fi
done

# The copy back as it is, so that the builds are those of the code again.
sync_copy
say "plant-faults: $caught caught, $missed not caught or not applied, $(($(date +%s) - start)) s"
[ "$missed" -eq 0 ]
