#!/usr/bin/env bash
# Times rasconv batches of 64 files at -j 1, 2, 4, 8 and one per processor:
# encode (PNG to run-length Sun Raster) and decode (Sun Raster to PNG), whole
# process, the -j values interleaved in each round. Prints the median and the
# slowest run of each and the speed-up of the median over -j 1.
#
#   bench/tool_jobs.sh [BUILD_DIR] [--size WxH] [--files N] [--runs N]
#
# BUILD_DIR (default: build) holds tools/rasconv and tools/make_samples.
# Not a test: the numbers depend on the machine and on what else runs on it.
set -euo pipefail

build=build
size=1024x1024
files=64
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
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
cpus=$(nproc)
jobs=(1 2 4 8)
[ "$cpus" -gt 8 ] && jobs+=("$cpus")

work=$(mktemp -d "${TMPDIR:-/tmp}/rasjobs.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$samples" "$work/src" --size "$size" --only photo,drawing,palette,gray >/dev/null
mkdir -p "$work/png" "$work/ras"
names=(photo drawing palette gray)
for ((i = 0; i < files; i++)); do
  n=${names[i % 4]}
  cp "$work/src/$n.png" "$work/png/$i.$n.png"
done
"$rasconv" encode -q -j 1 --rle "$work"/png/*.png --out-dir "$work/ras"
echo "bench: $files files of $size (photo, drawing, palette, gray in turn), $runs rounds, $cpus processors" >&2

now() { date +%s.%N; }
declare -A times
for ((r = 0; r < runs; r++)); do
  for j in "${jobs[@]}"; do
    for op in encode decode; do
      rm -rf "$work/out"
      t0=$(now)
      if [ $op = encode ]; then
        OMP_NUM_THREADS=1 "$rasconv" encode -q -j "$j" --rle "$work"/png/*.png --out-dir "$work/out"
      else
        "$rasconv" decode -q -j "$j" "$work"/ras/*.ras --out-dir "$work/out"
      fi
      t1=$(now)
      times[$op.$j]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') "
    done
  done
done

stat() {  # median and max of a list of seconds
  printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.3f %.3f", m, a[NR]}'
}
printf '| command | -j | median s | slowest s | speed-up (median) |\n|---|---:|---:|---:|---:|\n'
for op in encode decode; do
  read -r base _ <<<"$(stat "${times[$op.1]}")"
  for j in "${jobs[@]}"; do
    read -r med max <<<"$(stat "${times[$op.$j]}")"
    printf '| %s | %s | %s | %s | %.2fx |\n' "$op" "$j" "$med" "$max" "$(awk -v a="$base" -v b="$med" 'BEGIN { print a / b }')"
  done
done
