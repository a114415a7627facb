#!/usr/bin/env bash
# CI stage: the libFuzzer targets built with clang in build/fuzz, each run for
# FUZZ_SECONDS from its committed seeds. A finding fails the stage and its
# input is copied to fuzz/crashers/<target>/ (tools/fuzz/crashers/<target>/ for
# rasconv's, tools/gdk-pixbuf/fuzz/crashers/<target>/ for the loader's,
# tools/python/fuzz/crashers/<target>/ for the Python extension's), where
# the replay tests pick it up.
#   FUZZ_SECONDS  seconds per target (default 60)
#   PIXBUF_FUZZ_SECONDS  seconds of the gdk-pixbuf loader's target (default
#                 30, at most FUZZ_SECONDS: each run loads the file twice
#                 through gdk-pixbuf, and its decode is the module's, fuzzed above)
#   FUZZ_TARGETS  targets to run (default all fourteen: the module's six in fuzz/,
#                 rasconv's six in tools/fuzz/, the loader's in tools/gdk-pixbuf/fuzz/,
#                 the Python extension's in tools/python/fuzz/)
#   BUILD_DIR     build directory (default build/fuzz)
#   JOBS          parallel build jobs (default 2)
#   FUZZ_PARALLEL targets run at once (default half the processors, 1 to 6)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/fuzz}
JOBS=${JOBS:-2}
SECONDS_EACH=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-ras_probe_fuzzer ras_load_fuzzer ras_expand_fuzzer ras_encode_fuzzer ras_save_fuzzer
  ras_variant_fuzzer rasconv_pnm_fuzzer rasconv_png_fuzzer rasconv_probe_fuzzer rasconv_jpeg_fuzzer
  rasconv_tiff_fuzzer rasconv_deflate_fuzzer pixbuf_incremental_fuzzer kfrasu_rows_fuzzer}

command -v clang++ >/dev/null 2>&1 || { echo "stage-fuzz: clang++ is not installed" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRAS_SANITIZE=ON -DRAS_FUZZ=ON
# shellcheck disable=SC2086
cmake --build "$BUILD" -j"$JOBS" --target $TARGETS

failed=0
# Where a target's seeds and findings live: fuzz/ for the module's, tools/fuzz/
# for rasconv's, tools/gdk-pixbuf/fuzz/ for the loader's, tools/python/fuzz/
# for the Python extension's.
home_of() {
  case "$1" in
    rasconv_*) echo "$ROOT/tools/fuzz" ;;
    pixbuf_*) echo "$ROOT/tools/gdk-pixbuf/fuzz" ;;
    kfrasu_*) echo "$ROOT/tools/python/fuzz" ;;
    *) echo "$ROOT/fuzz" ;;
  esac
}

# One target's run; its summary goes to fuzz-<target>.result, its status to
# fuzz-<target>.status, so that targets can run side by side.
run_target() {
  local target=$1 home work artifacts seconds status binary found
  home=$(home_of "$target")
  work="$BUILD/fuzz-work/$target"
  artifacts="$BUILD/fuzz-artifacts/$target"
  mkdir -p "$work" "$artifacts"
  cp -n "$home/corpus/$target"/* "$work"/ 2>/dev/null || true
  rm -f "$artifacts"/*
  seconds=$SECONDS_EACH
  case "$target" in
    pixbuf_*) seconds=$(( ${PIXBUF_FUZZ_SECONDS:-30} < SECONDS_EACH ? ${PIXBUF_FUZZ_SECONDS:-30} : SECONDS_EACH )) ;;
  esac
  status=0
  # The outer timeout only guards against a hang of libFuzzer itself.
  # The binary stands in the build's mirror of its source folder.
  binary=
  for dir in fuzz tools/fuzz tools/gdk-pixbuf tools/python; do
    [ -x "$BUILD/$dir/$target" ] && { binary="$BUILD/$dir/$target"; break; }
  done
  [ -n "$binary" ] || binary="$BUILD/fuzz/$target"  # missing: timeout says so, and the target fails
  timeout $((seconds * 2 + 120)) "$binary" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" \
    >"$BUILD/fuzz-$target.log" 2>&1 || status=$?
  {
    echo "== $target for ${seconds}s"
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|Done )' "$BUILD/fuzz-$target.log" || true
  } >"$BUILD/fuzz-$target.result"
  # Crashes, leaks, timeouts and out-of-memory inputs are findings; slow-unit
  # reports are not.
  found=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    {
      echo "stage-fuzz: $target FAILED (status $status, $found inputs kept)"
      tail -n 40 "$BUILD/fuzz-$target.log"
      mkdir -p "$home/crashers/$target"
      for f in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
        [ -f "$f" ] || continue
        cp "$f" "$home/crashers/$target/"
        echo "kept ${home#"$ROOT"/}/crashers/$target/$(basename "$f")"
      done
    } >>"$BUILD/fuzz-$target.result"
    echo 1 >"$BUILD/fuzz-$target.status"
  else
    echo 0 >"$BUILD/fuzz-$target.status"
  fi
}

# Targets run side by side, PARALLEL at a time (default: half the processors,
# at least 1, at most 6): each is one process on one core.
procs=$(nproc 2>/dev/null || echo 2)
PARALLEL=${FUZZ_PARALLEL:-$(( procs / 2 < 1 ? 1 : (procs / 2 > 6 ? 6 : procs / 2) ))}
running=0
for target in $TARGETS; do
  rm -f "$BUILD/fuzz-$target.status" "$BUILD/fuzz-$target.result"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
for target in $TARGETS; do
  cat "$BUILD/fuzz-$target.result" 2>/dev/null || echo "stage-fuzz: $target left no result"
  [ "$(cat "$BUILD/fuzz-$target.status" 2>/dev/null)" = 0 ] || failed=$((failed + 1))
done
echo "stage-fuzz: $failed of $(echo "$TARGETS" | wc -w) targets failed"
[ "$failed" -eq 0 ]
