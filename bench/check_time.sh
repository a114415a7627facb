#!/usr/bin/env bash
# Times `rasconv check` on clean files, whole process, beside `rasconv info`
# (the header alone) and rasttopnm (a whole decode, the peer's reference),
# and beside another rasconv build when --before is given (the same check
# without the pixel scan, say). The tools and files are interleaved within
# each round, the order turning by one from round to round. Prints the median
# and the slowest run of each, in milliseconds.
#
#   bench/check_time.sh [BUILD_DIR] [--size WxH] [--runs N] [--before RASCONV]
#
# BUILD_DIR (default: build) holds tools/rasconv and tools/make_samples.
# Not a test: the numbers depend on the machine and on what else runs on it.
set -euo pipefail

build=build
size=4096x4096
runs=11
before=
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
rasconv=$build/tools/rasconv
samples=$build/tools/make_samples
for tool in "$rasconv" "$samples"; do
  [ -x "$tool" ] || { echo "bench: $tool is missing; build the project first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rascheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$samples" "$work/src" --size "$size" --only photo,drawing,colors16,gray >/dev/null
# (label, file): a short exact map (every pixel looked at), a full 256-entry
# map (nothing to look at), 24 bits; plain and run-length.
files=()
add() {  # label, encode options, sample
  local out="$work/$1.ras"
  shift
  local src=$1
  shift
  "$rasconv" encode -q "$@" "$work/src/$src.png" "$out"
  if [ "$("$rasconv" check "$out" | grep -c 'error:')" != 0 ]; then
    echo "bench: $out is not clean" >&2
    exit 1
  fi
  files+=("$out")
}
add drawing8_map drawing --depth 8
add drawing8_map_rle drawing --depth 8 --rle
add colors16_4bit colors16 --depth 4
add gray8_ramp gray --depth 8
add photo24 photo --depth 24
add photo24_rle photo --depth 24 --rle

tools=("rasconv check" "rasconv info")
[ -n "$before" ] && tools+=("before check")
command -v rasttopnm >/dev/null && tools+=("rasttopnm")
run() {  # tool, file
  case "$1" in
    "rasconv check") "$rasconv" check -q "$2" ;;
    "rasconv info") "$rasconv" info "$2" >/dev/null ;;
    "before check") "$before" check -q "$2" ;;
    rasttopnm) rasttopnm "$2" >/dev/null 2>&1 ;;
  esac
}
echo "bench: $size, ${#files[@]} files, ${#tools[@]} tools, $runs rounds, $(nproc) processors" >&2

now() { date +%s%N; }
declare -A times
n=${#tools[@]}
for ((r = 0; r < runs; r++)); do
  for f in "${files[@]}"; do
    for ((k = 0; k < n; k++)); do
      t=${tools[(k + r) % n]}
      t0=$(now)
      run "$t" "$f" || true  # rasttopnm refuses 4-bit files; its time is still that of a refusal
      t1=$(now)
      times[$t.$f]+="$(( (t1 - t0) / 1000 )) "
    done
  done
done

spread() {  # median and max of a list of microseconds, in milliseconds
  printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.1f / %.1f", m / 1000, a[NR] / 1000}'
}
header="| file | bytes |"
rule="|---|---:|"
for t in "${tools[@]}"; do
  header+=" $t median / slowest ms |"
  rule+="---:|"
done
printf '%s\n%s\n' "$header" "$rule"
for f in "${files[@]}"; do
  line="| $(basename "$f" .ras) | $(stat -c %s "$f") |"
  for t in "${tools[@]}"; do line+=" $(spread "${times[$t.$f]}") |"; done
  printf '%s\n' "$line"
done
