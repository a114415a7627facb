#!/bin/bash
# The plain loader's memory does not grow with the image: loads a 1000 x 1000
# and a 30000 x 30000 8-bit plain file (sparse: only the header is on disk)
# and shows the peak resident size of each load, which must stay under 16 MiB.
#
#   bench/plain_rss.sh PATH/TO/ras_plain_rss [WORK_DIR]
set -euo pipefail
prog=${1:?usage: plain_rss.sh PATH/TO/ras_plain_rss [WORK_DIR]}
dir=${2:-/tmp}
limit_kib=16384

be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }

status=0
for side in 1000 30000; do
  file=$dir/ras_plain_rss_$side.ras
  length=$((side * side))
  # signature, width, height, depth 8, data length, type 1 (plain), no map
  { printf '\x59\xa6\x6a\x95'; be32 $side; be32 $side; be32 8; be32 $length; be32 1; be32 0; be32 0; } > "$file"
  truncate -s $((32 + length)) "$file"
  # The last pixel is 7, so the sum shows that the rows came from the file.
  printf '\x07' | dd of="$file" bs=1 seek=$((31 + length)) conv=notrunc status=none
  echo "$(du -k "$file" | cut -f1) KiB on disk for $((32 + length)) bytes"
  if ! out=$("$prog" "$file" $limit_kib); then
    status=1
  fi
  echo "$out"
  if ! grep -q "status 1, $side rows, byte sum 7$" <<<"$out"; then
    status=1
  fi
  [ $status -eq 0 ] || echo "FAILED: $file"
  rm -f "$file"
done
exit $status
