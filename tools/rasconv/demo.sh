#!/usr/bin/env bash
# The demo: makes the sample images, encodes each as Sun Raster at the depths
# that hold it exactly (plain and run-length), decodes those back to PNG, and
# prints a table; then one round trip through TIFF and one through JPEG.
# Build first (cmake --build build); then:
#
#   tools/rasconv/demo.sh [BUILD_DIR]        (default: build)
#
# Results: BUILD_DIR/samples/ (sources), samples/ras/ (Sun Raster), samples/png/ (decoded).
set -euo pipefail

build=${1:-build}
rasconv=$build/tools/rasconv
make_samples=$build/tools/make_samples
for tool in "$rasconv" "$make_samples"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is missing; build first: cmake -S . -B $build && cmake --build $build -j2" >&2
    exit 1
  fi
done

samples=$build/samples
rm -rf "$samples"
mkdir -p "$samples/ras" "$samples/png"
"$make_samples" "$samples" --pnm

# sample | depths that hold it exactly | its PNM form (the pixels to match)
table=(
  "photo|24 32|ppm"
  "drawing|4 8 24|ppm"
  "bilevel|1|pbm"
  "colors16|4 8|ppm"
  "palette|8|ppm"
  "gray|8|pgm"
  "alpha|32|pam"
)

size_of() { stat -c %s "$1"; }
status=0
printf '%-9s %5s %10s %10s %6s  %s\n' sample depth plain rle "rle %" "round trip (both decoded and compared with the source)"
for row in "${table[@]}"; do
  IFS='|' read -r name depths pnm <<<"$row"
  alpha=()
  [ "$name" = alpha ] && alpha=(--alpha)
  for depth in $depths; do
    base=$name.$depth
    "$rasconv" encode -q --depth "$depth" "$samples/$name.png" "$samples/ras/$base.ras"
    "$rasconv" encode -q --depth "$depth" --rle "$samples/$name.png" "$samples/ras/$base.rle.ras"
    verdict=same
    for v in "$base" "$base.rle"; do
      "$rasconv" decode "${alpha[@]}" "$samples/ras/$v.ras" "$samples/png/$v.png"
      # The PNM decode must match the sample's own PNM byte for byte.
      if ! "$rasconv" decode "${alpha[@]}" --format "$pnm" "$samples/ras/$v.ras" - | cmp -s - "$samples/$name.$pnm"; then
        verdict="DIFFERS ($v)"
        status=1
      fi
    done
    plain=$(size_of "$samples/ras/$base.ras")
    rle=$(size_of "$samples/ras/$base.rle.ras")
    printf '%-9s %5s %10s %10s %5s%%  %s\n' "$name" "$depth" "$plain" "$rle" "$((100 * rle / plain))" "$verdict"
  done
done

# JPEG and TIFF beside them: one round trip each, through libjpeg-turbo and
# libtiff, each checked against netpbm's own reader of that format.
mkdir -p "$samples/jpg" "$samples/tif"
echo
printf '%-9s %5s %10s  %s\n' sample depth size "round trip through another format"
tif=$samples/tif/drawing.8.rle.tif
"$rasconv" decode --compression deflate "$samples/ras/drawing.8.rle.ras" "$tif"
"$rasconv" encode -q --depth 8 --rle "$tif" "$samples/tif/drawing.8.rle.ras"
verdict="same (ras -> tif -> ras byte for byte; tifftopnm reads the source's pixels)"
if ! cmp -s "$samples/ras/drawing.8.rle.ras" "$samples/tif/drawing.8.rle.ras"; then verdict="DIFFERS (ras)"; status=1; fi
if command -v tifftopnm >/dev/null && ! tifftopnm "$tif" 2>/dev/null | cmp -s - "$samples/drawing.ppm"; then
  verdict="DIFFERS (tifftopnm)"; status=1
fi
printf '%-9s %5s %10s  %s\n' "drawing" 8 "$(size_of "$tif")" "TIFF, deflate: $verdict"
jpg=$samples/jpg/photo.24.jpg
"$rasconv" decode --quality 90 "$samples/ras/photo.24.ras" "$jpg"
"$rasconv" encode -q "$jpg" "$samples/jpg/photo.24.ras"
verdict="same as jpegtopnm's decode"
if command -v jpegtopnm >/dev/null && ! jpegtopnm "$jpg" 2>/dev/null | cmp -s - <("$rasconv" decode "$samples/jpg/photo.24.ras" -); then
  verdict="DIFFERS from jpegtopnm"; status=1
fi
if command -v pnmpsnr >/dev/null; then
  verdict="$verdict; PSNR R G B $(pnmpsnr -machine -rgb "$samples/photo.ppm" <("$rasconv" decode "$samples/jpg/photo.24.ras" -) 2>/dev/null) dB"
fi
printf '%-9s %5s %10s  %s\n' "photo" 24 "$(size_of "$jpg")" "JPEG, quality 90 (lossy): $verdict"

echo
"$rasconv" info "$samples"/ras/*.rle.ras | head -4
echo "..."
echo
echo "samples:   $samples/*.png (and .ppm/.pgm/.pbm/.pam)"
echo "raster:    $samples/ras/*.ras (plain) and *.rle.ras (run-length)"
echo "decoded:   $samples/png/*.png"
echo "jpeg/tiff: $samples/jpg/, $samples/tif/"
exit $status
