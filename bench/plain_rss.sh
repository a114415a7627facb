#!/bin/bash
# The loader's memory does not grow with the image: loads a 1000 x 1000 and a
# 30000 x 30000 8-bit plain file (sparse: only the header is on disk), which
# must stay under 16 MiB, and run-length files of those sizes, under 32 MiB,
# and shows the peak resident size of each load.
#
#   bench/plain_rss.sh PATH/TO/ras_plain_rss [WORK_DIR]
set -euo pipefail
prog=${1:?usage: plain_rss.sh PATH/TO/ras_plain_rss [WORK_DIR]}
dir=${2:-/tmp}
limit_kib=16384

be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }

status=0
check() {  # file, rows, byte sum, limit in KiB
  echo "$(du -k "$1" | cut -f1) KiB on disk for $(stat -c %s "$1") bytes"
  if ! out=$("$prog" "$1" "$4"); then
    status=1
  fi
  echo "$out"
  if ! grep -q "status 1, $2 rows, byte sum $3$" <<<"$out"; then
    status=1
  fi
  [ $status -eq 0 ] || echo "FAILED: $1"
  rm -f "$1"
}

for side in 1000 30000; do
  file=$dir/ras_plain_rss_$side.ras
  length=$((side * side))
  # signature, width, height, depth 8, data length, type 1 (plain), no map
  { printf '\x59\xa6\x6a\x95'; be32 $side; be32 $side; be32 8; be32 $length; be32 1; be32 0; be32 0; } > "$file"
  truncate -s $((32 + length)) "$file"
  # The last pixel is 7, so the sum shows that the rows came from the file.
  printf '\x07' | dd of="$file" bs=1 seek=$((31 + length)) conv=notrunc status=none
  check "$file" $side 7 $limit_kib
done

# Run-length loads expand a window of rows at a time, so their memory does not
# grow with the image either: every pixel 7, coded as runs of 256 (80 FF 07)
# and one shorter run; the expansion block of 30001 rows is asked for whole
# but only its first window is touched. Limit 32 MiB.
for side in 1000 30000; do
  file=$dir/ras_rle_rss_$side.ras
  pixels=$((side * side))
  full=$((pixels / 256))
  rest=$((pixels % 256))
  { yes $'\x80\xff\x07' | tr -d '\n' | head -c $((3 * full)) || true; } > "$file.stream"
  if [ $rest -ge 2 ]; then printf "\\x80\\x$(printf %02x $((rest - 1)))\\x07" >> "$file.stream"; fi
  if [ $rest -eq 1 ]; then printf '\x07' >> "$file.stream"; fi
  { printf '\x59\xa6\x6a\x95'; be32 $side; be32 $side; be32 8; be32 "$(stat -c %s "$file.stream")"; be32 2; be32 0; be32 0;
    cat "$file.stream"; } > "$file"
  rm -f "$file.stream"
  check "$file" $side $((7 * pixels)) 32768
done
exit $status
