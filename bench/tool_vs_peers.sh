#!/usr/bin/env bash
# Times rasconv against netpbm (rasttopnm / pnmtorast) and ImageMagick
# (/usr/bin/convert) on the same large files, whole process, several runs.
# Prints the median of each and rasconv's time as a fraction of each peer's.
# The goal: on every workload rasconv takes at most half the fastest peer's time.
#
#   bench/tool_vs_peers.sh [BUILD_DIR] [--size N] [--runs N]
#
# BUILD_DIR (default: build) holds tools/rasconv and tools/make_samples.
# Not a test: the numbers depend on the machine.
set -euo pipefail

build=build
size=4096
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done

rasconv=$build/tools/rasconv
samples=$build/tools/make_samples
for tool in "$rasconv" "$samples"; do
  [ -x "$tool" ] || { echo "bench: $tool is missing; build the project first" >&2; exit 1; }
done
have_netpbm=0; command -v rasttopnm >/dev/null && command -v pnmtorast >/dev/null && have_netpbm=1
have_im=0; [ -x /usr/bin/convert ] && have_im=1
have_hyperfine=0; command -v hyperfine >/dev/null && have_hyperfine=1

work=$(mktemp -d "${TMPDIR:-/tmp}/rasbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "bench: ${size}x${size} images, $runs runs each, in $work" >&2
"$samples" "$work" --size "${size}x${size}" --pnm --only photo,gray
photo=$work/photo.ppm
gray=$work/gray.pgm
# Inputs for the decode workloads, the same file for every tool.
"$rasconv" encode -q --depth 8 "$gray" "$work/g8.ras"
"$rasconv" encode -q --depth 8 --rle "$gray" "$work/g8rle.ras"
"$rasconv" encode -q --depth 24 "$photo" "$work/p24.ras"
"$rasconv" encode -q --depth 24 --rle "$photo" "$work/p24rle.ras"

# Median wall time in milliseconds of a shell command.
median_ms() {
  local cmd=$1
  if [ "$have_hyperfine" = 1 ]; then
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/hf.json" "$cmd" >/dev/null 2>&1 || true
    /usr/bin/python3 -c "import json;print(round(json.load(open('$work/hf.json'))['results'][0]['median']*1000))"
    return
  fi
  bash -c "$cmd" >/dev/null 2>&1 || { echo "fail"; return; }  # warm-up
  local times=()
  for ((i = 0; i < runs; i++)); do
    local s e
    s=$(date +%s%N)
    bash -c "$cmd" >/dev/null 2>&1
    e=$(date +%s%N)
    times+=($(((e - s) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'
}

o=$work/out
# name | rasconv | netpbm | ImageMagick
workloads=(
  "ras->PGM 8-bit plain|$rasconv decode $work/g8.ras $o.pgm|rasttopnm $work/g8.ras > $o.pgm|/usr/bin/convert $work/g8.ras $o.pgm"
  "ras->PGM 8-bit rle|$rasconv decode $work/g8rle.ras $o.pgm|rasttopnm $work/g8rle.ras > $o.pgm|/usr/bin/convert $work/g8rle.ras $o.pgm"
  "ras->PPM 24-bit plain|$rasconv decode $work/p24.ras $o.ppm|rasttopnm $work/p24.ras > $o.ppm|/usr/bin/convert $work/p24.ras $o.ppm"
  "ras->PPM 24-bit rle|$rasconv decode $work/p24rle.ras $o.ppm|rasttopnm $work/p24rle.ras > $o.ppm|/usr/bin/convert $work/p24rle.ras $o.ppm"
  "PGM->ras 8-bit plain|$rasconv encode --depth 8 $gray $o.ras|pnmtorast -standard $gray > $o.ras|/usr/bin/convert $gray $o.ras"
  "PGM->ras 8-bit rle|$rasconv encode --depth 8 --rle $gray $o.ras|pnmtorast -rle $gray > $o.ras|"
  "PPM->ras 24-bit plain|$rasconv encode --depth 24 $photo $o.ras|pnmtorast -standard $photo > $o.ras|/usr/bin/convert $photo $o.ras"
  "PPM->ras 24-bit rle|$rasconv encode --depth 24 --rle $photo $o.ras|pnmtorast -rle $photo > $o.ras|"
)

# A time with its unit; '-' (not run) and 'fail' as they are.
unit() { [ "$1" = - ] || [ "$1" = fail ] && echo "$1" || echo "${1}ms"; }

printf '%-24s %9s %9s %9s %9s %9s  %s\n' workload rasconv netpbm convert "/netpbm" "/convert" "goal (<= 0.50 of fastest)"
worst=0
for w in "${workloads[@]}"; do
  IFS='|' read -r name ours netpbm im <<<"$w"
  t_ours=$(median_ms "$ours")
  t_np=-; t_im=-
  [ "$have_netpbm" = 1 ] && [ -n "$netpbm" ] && t_np=$(median_ms "$netpbm")
  [ "$have_im" = 1 ] && [ -n "$im" ] && t_im=$(median_ms "$im")
  r_np=-; r_im=-; fastest=
  if [ "$t_np" != - ] && [ "$t_np" != fail ]; then r_np=$(awk -v a="$t_ours" -v b="$t_np" 'BEGIN{printf "%.2f", a/b}'); fastest=$t_np; fi
  if [ "$t_im" != - ] && [ "$t_im" != fail ]; then
    r_im=$(awk -v a="$t_ours" -v b="$t_im" 'BEGIN{printf "%.2f", a/b}')
    if [ -z "$fastest" ] || [ "$t_im" -lt "$fastest" ]; then fastest=$t_im; fi
  fi
  verdict=-
  if [ -n "$fastest" ] && [ "$t_ours" != fail ]; then
    ratio=$(awk -v a="$t_ours" -v b="$fastest" 'BEGIN{printf "%.2f", a/b}')
    verdict=$(awk -v r="$ratio" 'BEGIN{print (r <= 0.5) ? "met (" r ")" : "MISSED (" r ")"}')
  fi
  printf '%-24s %9s %9s %9s %9s %9s  %s\n' "$name" "$(unit "$t_ours")" "$(unit "$t_np")" "$(unit "$t_im")" "$r_np" "$r_im" "$verdict"
done
echo "(no ImageMagick column for run-length encodes: convert writes plain Sun Raster files only)" >&2
