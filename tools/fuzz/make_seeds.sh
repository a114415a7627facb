#!/usr/bin/env bash
# Writes the seeds of rasconv's fuzz targets (tools/fuzz/corpus/) from the
# tool's own samples and from what real netpbm and ImageMagick writers make
# of them. Needs a native build (BUILD_DIR, default build/native), netpbm and
# ImageMagick.
#   tools/fuzz/make_seeds.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$ROOT/build/native}
OUT=$ROOT/tools/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$BUILD/tools/make_samples" "$work/s" --size 13x7 --pnm >/dev/null
pnm=$OUT/rasconv_pnm_fuzzer
png=$OUT/rasconv_png_fuzzer
ras=$OUT/rasconv_probe_fuzzer
mkdir -p "$pnm" "$png" "$ras"

for f in "$work"/s/*.png; do
  n=$(basename "$f" .png)
  cp "$f" "$png/$n.png"
  convert "$f" -interlace PNG "$png/$n.interlaced.png"
  convert "$f" -depth 16 "$png/$n.16.png"
done
for f in "$work"/s/*.p?m; do
  n=$(basename "$f")
  cp "$f" "$pnm/$n"
done
for n in photo gray bilevel; do
  ext=$(ls "$work/s/$n".p?m | sed 's/.*\.//')
  pnmtopnm -plain "$work/s/$n.$ext" > "$pnm/$n.plain.$ext" 2>/dev/null || pnmtoplainpnm "$work/s/$n.$ext" > "$pnm/$n.plain.$ext"
  convert "$work/s/$n.png" -depth 16 "$pnm/$n.16.$ext"
done
pamdepth 15 "$work/s/photo.ppm" > "$pnm/photo.maxval15.ppm"
convert "$work/s/alpha.png" "$pnm/alpha.magick.pam"
convert "$work/s/gray.png" -alpha on "$pnm/grayalpha.magick.pam"
cat "$work/s/photo.ppm" "$work/s/gray.pgm" > "$pnm/two_images.pnm"

for n in photo drawing bilevel colors16 gray alpha; do
  for d in 1 4 8 24 32; do
    "$BUILD/tools/rasconv" encode -q --depth $d "$work/s/$n.png" "$ras/$n.$d.ras"
    "$BUILD/tools/rasconv" encode -q --rle --depth $d "$work/s/$n.png" "$ras/$n.$d.rle.ras"
  done
done
# Files cut short, a plain one and a run-length one, in odd and even sizes.
head -c 60 "$ras/photo.24.ras" > "$ras/photo.24.cut.ras"
head -c 61 "$ras/drawing.8.rle.ras" > "$ras/drawing.8.rle.cut.ras"
# JPEG and TIFF: our writers' files, other writers' (ImageMagick, Pillow), and the kinds each format has.
jpg=$OUT/rasconv_jpeg_fuzzer
tif=$OUT/rasconv_tiff_fuzzer
mkdir -p "$jpg" "$tif"
for n in photo gray drawing; do
  "$BUILD/tools/rasconv" decode --quality 75 "$ras/$n.24.ras" "$jpg/$n.jpg" 2>/dev/null ||
    "$BUILD/tools/rasconv" decode --quality 75 "$ras/$n.8.ras" "$jpg/$n.jpg"
done
convert "$work/s/photo.png" -interlace JPEG "$jpg/photo.progressive.jpg"
convert "$work/s/photo.png" -sampling-factor 1x1 -quality 95 "$jpg/photo.444.jpg"
convert "$work/s/gray.png" -colorspace Gray "$jpg/gray.magick.jpg"
head -c 200 "$jpg/photo.jpg" > "$jpg/photo.cut.jpg"
for n in photo drawing bilevel colors16 gray; do
  for d in 1 4 8 24; do
    [ -f "$ras/$n.$d.ras" ] || continue
    "$BUILD/tools/rasconv" decode "$ras/$n.$d.ras" "$tif/$n.$d.tif"
    "$BUILD/tools/rasconv" decode --compression deflate "$ras/$n.$d.ras" "$tif/$n.$d.deflate.tif"
  done
done
"$BUILD/tools/rasconv" decode --alpha "$ras/alpha.32.ras" "$tif/alpha.32.tif"
convert "$work/s/photo.png" -compress LZW "$tif/photo.lzw.tif"
convert "$work/s/alpha.png" -compress Zip "$tif/alpha.zip.tif"
convert "$work/s/photo.png" -define tiff:tile-geometry=8x8 "$tif/photo.tiled.tif"
convert "$work/s/photo.png" -endian MSB "$tif/photo.msb.tif"
convert "$work/s/drawing.png" "$work/s/photo.png" "$tif/two_pages.tif"
/usr/bin/python3 -c "import sys; from PIL import Image; Image.open(sys.argv[1]).convert('CMYK').save(sys.argv[2])" \
  "$work/s/photo.png" "$tif/photo.cmyk.tif"
# The PNG coder: a header (effort, row length, filter, bytes a pixel, cut
# seed, history length) before sample bytes of each kind.
dfl=$OUT/rasconv_deflate_fuzzer
mkdir -p "$dfl"
deflate_seed() {  # NAME HEADER-HEX FILE
  { printf "$(echo "$2" | sed 's/../\\x&/g')"; tail -c 600 "$3"; } > "$dfl/$1"
}
deflate_seed photo.paeth 020027040300ff00 "$work/s/photo.ppm"
deflate_seed photo.each_row 0100270503117f00 "$work/s/photo.ppm"
deflate_seed gray.sampled 03000d0501000000 "$work/s/gray.pgm"
deflate_seed bilevel.none 0400020001420000 "$work/s/bilevel.pbm"
deflate_seed drawing.up 0500270203998000 "$work/s/drawing.ppm"
deflate_seed stored 00010001010a0010 "$work/s/photo.ppm"
echo "seeds: $(ls "$dfl" | wc -l) deflate"
echo "seeds: $(ls "$jpg" | wc -l) JPEG, $(ls "$tif" | wc -l) TIFF"
echo "seeds: $(ls "$pnm" | wc -l) PNM, $(ls "$png" | wc -l) PNG, $(ls "$ras" | wc -l) Sun Raster"
