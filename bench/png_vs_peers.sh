#!/usr/bin/env bash
# Sun Raster to PNG: rasconv at --threads 1 and at its default thread count
# (the processors available) against every installed peer that writes PNG
# (rasttopnm | pnmtopng, ImageMagick, GraphicsMagick, Pillow, FFmpeg,
# OpenCV), whole processes, interleaved runs, on five workloads at full size;
# prints the times (median and slowest), file sizes against the median
# peer's, the goals, and peak memory (with a 30000² gray image). Not a test:
# the numbers depend on the machine.
#
#   bench/png_vs_peers.sh [BUILD_DIR] [--runs N] [--scale K] [--only WORDS] [--no-big] [--keep DIR]
#
# BUILD_DIR (default build/native) holds tools/rasconv, tools/make_samples and
# bench/tool_inputs. --runs (default 7); --scale K divides every side by K (a
# quick look); --only "photo,1-bit" keeps the workloads whose name holds one
# of the words (and leaves out the 30000² run). The inputs (about 2 GiB at
# full size) go to a temporary directory, removed at the end, or to --keep
# DIR, kept and reused. Needs netpbm, python3-numpy and python3-pil.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=build/native
keep=
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs|--scale|--only) pass+=("$1" "$2"); shift 2 ;;
    --no-big) pass+=("$1"); shift ;;
    --keep) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done

rasconv=$build/tools/rasconv
samples=$build/tools/make_samples
inputs=$build/bench/tool_inputs
for tool in "$rasconv" "$samples" "$inputs"; do
  [ -x "$tool" ] || { echo "bench: $tool is missing; build the project first" >&2; exit 1; }
done
command -v pnmtorast >/dev/null || { echo "bench: pnmtorast (netpbm) is missing" >&2; exit 1; }

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$keep
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pngbench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
echo "bench: inputs and outputs in $work" >&2
/usr/bin/python3 "$here/png_vs_peers.py" --rasconv "$rasconv" --samples "$samples" --inputs "$inputs" \
  --work "$work" "${pass[@]}"
