#!/usr/bin/env bash
# Writes rasconv's manual page from its own --help and --version with
# help2man, so that the page says what the tool says: the overview from
# `rasconv --help`, then one section per command from `rasconv COMMAND --help`.
#
#   make_man.sh RASCONV OUT.1
set -euo pipefail
rasconv=$1
out=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT

# help2man takes extra sections as "[NAME]" followed by roff text.
{
  echo "[COMMANDS]"
  for cmd in info check decode encode; do
    echo ".SS \"rasconv $cmd\""
    echo ".nf"
    # Backslashes and leading dots or quotes would be read as roff requests.
    "$rasconv" "$cmd" --help | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
    echo ".fi"
  done
  cat <<'TEXT'
[EXIT STATUS]
0 success; 1 a file could not be read, converted or written (for check: a
file has an error); 2 bad usage (for check: also a file that cannot be read).
[FILES]
Outputs are written to a temporary file beside the target and renamed into
place, so a failed conversion leaves nothing behind; every signal that can be
caught removes it, and a worker of a batch killed outright has it removed by
its parent. A replaced file keeps its mode and extended attributes; another
hard link to it keeps the old content. No output is written into a name or
over a file of another image format (GIF, BMP, WebP, TGA, ICO, XPM, JPEG 2000,
HEIF, AVIF, OpenEXR, PSD, XCF and more; docs/rasconv.md lists them) unless
\-\-force is given.
[SEE ALSO]
rasttopnm(1), pnmtorast(1), convert(1), tiffinfo(1)
TEXT
} >"$include"

help2man --no-info --no-discard-stderr --section 1 \
  --name "Sun Raster files to and from PNG, PNM, JPEG and TIFF, checked and described" \
  --include "$include" --output "$out" "$rasconv"
