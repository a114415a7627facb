#!/usr/bin/env bash
# Writes the seeds of the loader's fuzz target (tools/gdk-pixbuf/fuzz/corpus/pixbuf_incremental_fuzzer/):
# small files of rasconv and netpbm at every depth, plain and run-length, with
# odd widths, an RT_FORMAT_RGB file and cut ones, each followed by the four
# bytes that choose the piece sizes. Needs a native build (BUILD_DIR, default
# build/native) and netpbm.
#   tools/gdk-pixbuf/fuzz/make_seeds.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD=${1:-$ROOT/build/native}
OUT=$ROOT/tools/gdk-pixbuf/fuzz/corpus/pixbuf_incremental_fuzzer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$OUT"

"$BUILD/tools/make_samples" "$work/s" --size 13x7 --pnm >/dev/null
# name, then the four split bytes (one byte at a time, pieces up to 8, 512, 4096)
seed() { cat "$1"; printf "$2"; }
n=0
for depth_sample in 1:bilevel 4:colors16 8:palette 8:gray 24:photo 32:alpha; do
  depth=${depth_sample%%:*}
  sample=${depth_sample#*:}
  for rle in "" --rle; do
    f=$work/$depth$rle.ras
    "$BUILD/tools/rasconv" encode --depth "$depth" $rle "$work/s/$sample.png" "$f"
    splits=('\x00\x00\x00\x00' '\x03\x11\x22\x33' '\x09\x45\x67\x01' '\x0c\x01\x02\x03')
    seed "$f" "${splits[n % 4]}" >"$OUT/rasconv_${depth}${rle:+_rle}_$sample"
    n=$((n + 1))
  done
done
pnmtorast -rle "$work/s/photo.ppm" >"$work/netpbm.ras"
seed "$work/netpbm.ras" '\x05\x00\x00\x00' >"$OUT/netpbm_rle_photo"
# RT_FORMAT_RGB, 3 x 2, rows padded to 10 bytes.
{ printf '\x59\xa6\x6a\x95\0\0\0\x03\0\0\0\x02\0\0\0\x18\0\0\0\x14\0\0\0\x03\0\0\0\0\0\0\0\0'
  printf '\xff\0\0\0\xff\0\0\0\xff\0\x10\x20\x30\x40\x50\x60\x70\x80\x90\0'; printf '\x02\0\0\0'; } >"$OUT/format_rgb"
# Cut within the data, and within a run.
head -c 60 "$work/24.ras" >"$OUT/cut_plain"; printf '\x01\0\0\0' >>"$OUT/cut_plain"
head -c 45 "$work/8--rle.ras" >"$OUT/cut_rle"; printf '\x04\0\0\0' >>"$OUT/cut_rle"
echo "seeds in ${OUT#"$ROOT"/}: $(ls "$OUT" | wc -l)"
