#!/usr/bin/env bash
# Times rasconv against every installed independent Sun Raster codec (netpbm's
# rasttopnm/pnmtorast, ImageMagick, GraphicsMagick, Pillow, FFmpeg, OpenCV),
# whole processes, 11 paired runs interleaved, and prints tables of median and
# slowest run, peak memory and (for PNG) file sizes. Not a test: the numbers
# depend on the machine.
#
#   bench/tool_vs_peers.sh [BUILD_DIR] [--runs N] [--scale K] [--only WORDS]
#                          [--jobs decode,encode,png] [--checked] [--keep DIR]
#
# BUILD_DIR (default build/native) holds tools/rasconv, tools/make_samples and
# bench/tool_inputs. --scale K divides every side by K (a quick look);
# --only "rle,1-bit" keeps the workloads whose name holds one of the words;
# --checked adds rasconv with the stand-in kernel in its checked mode
# (RASCONV_CHECKED_KERNEL=1: every block filled and guarded). The inputs
# (about 4 GiB at full size) go to a temporary directory, removed at the end,
# or to --keep DIR, kept and reused. The pixel checks need python3-numpy.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=build/native
keep=
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs|--scale|--only|--jobs) pass+=("$1" "$2"); shift 2 ;;
    --checked) pass+=("$1"); shift ;;
    --keep) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done

rasconv=$build/tools/rasconv
samples=$build/tools/make_samples
inputs=$build/bench/tool_inputs
for tool in "$rasconv" "$samples" "$inputs"; do
  [ -x "$tool" ] || { echo "bench: $tool is missing; build the project first" >&2; exit 1; }
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$keep
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/rasbench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
echo "bench: inputs and outputs in $work" >&2
/usr/bin/python3 "$here/tool_vs_peers.py" --rasconv "$rasconv" --samples "$samples" --inputs "$inputs" \
  --work "$work" "${pass[@]}"
