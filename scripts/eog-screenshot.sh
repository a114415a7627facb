#!/usr/bin/env bash
# A real viewer opens a Sun Raster file through the gdk-pixbuf loader: Eye of
# GNOME under Xvfb, in a D-Bus session of its own, shows a .ras of four flat
# quadrants (red, green / blue, yellow); ImageMagick's import takes a
# screenshot of the screen, and each quadrant of eog's window must show its
# own color more than any of the other three.
#
#   scripts/eog-screenshot.sh [BUILD_DIR [SCREENSHOT]]
#     BUILD_DIR   the native build (default build/native): its loader module and rasconv
#     SCREENSHOT  where the screenshot is kept (default BUILD_DIR/eog-screenshot.png)
# Exit status 0 when every quadrant holds its color.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)
shot=${2:-$build/eog-screenshot.png}
module=$build/tools/gdk-pixbuf/libpixbufloader-ras.so
rasconv=$build/tools/rasconv
query=/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders
for tool in eog xvfb-run dbus-run-session import xwininfo ppmmake pnmcat /usr/bin/python3 "$query"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "eog-screenshot: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -f "$module" ] && [ -x "$rasconv" ] || { echo "eog-screenshot: build $build first (no loader or rasconv)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 401 x 300: an odd width, so the file's rows are padded.
ppmmake red 200 150 >"$work/r.ppm"
ppmmake green 201 150 >"$work/g.ppm"
ppmmake blue 200 150 >"$work/b.ppm"
ppmmake yellow 201 150 >"$work/y.ppm"
pnmcat -lr "$work/r.ppm" "$work/g.ppm" >"$work/top.ppm"
pnmcat -lr "$work/b.ppm" "$work/y.ppm" >"$work/bottom.ppm"
pnmcat -tb "$work/top.ppm" "$work/bottom.ppm" >"$work/quadrants.ppm"
"$rasconv" encode --depth 24 --rle "$work/quadrants.ppm" "$work/quadrants.ras"

# A private loader cache: the system's loaders and ours.
"$query" /usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders/*.so "$module" >"$work/loaders.cache" 2>/dev/null
grep -q '"ras"' "$work/loaders.cache" || { echo "eog-screenshot: the loader cache has no ras loader" >&2; exit 1; }

# The check: each quadrant of the window (geometry WxH+X+Y) shows its color
# more than any of the other three, over at least 5% of it (-q: no report).
cat >"$work/check.py" <<'EOF'
import re
import sys
from PIL import Image

quiet = sys.argv[1] == "-q"
shot, geometry = sys.argv[1 + quiet], sys.argv[2 + quiet]
w, h, x, y = map(int, re.match(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", geometry).groups())
screen = Image.open(shot).convert("RGB")
colors = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255), "yellow": (255, 255, 0)}
quadrants = {"red": (0, 0), "green": (1, 0), "blue": (0, 1), "yellow": (1, 1)}
failed = 0
for name, (qx, qy) in quadrants.items():
    box = (x + qx * w // 2, y + qy * h // 2, x + (qx + 1) * w // 2, y + (qy + 1) * h // 2)
    counts = {c: 0 for c in colors}
    pixels = list(screen.crop(box).getdata())
    for p in pixels:
        for c, v in colors.items():
            if all(abs(a - b) <= 8 for a, b in zip(p, v)):
                counts[c] += 1
    share = counts[name] / max(len(pixels), 1)
    best = max(counts, key=counts.get)
    ok = best == name and share >= 0.05
    failed += not ok
    if not quiet:
        print("%-6s quadrant %s: %s (%.0f%% of it; the others %s)" % (
            name, box, "PASS" if ok else "FAIL", 100 * share,
            ", ".join("%s %d" % (c, n) for c, n in counts.items() if c != name)))
sys.exit(1 if failed else 0)
EOF

cat >"$work/session.sh" <<'EOF'
#!/usr/bin/env bash
# Runs inside the X server and the D-Bus session: eog, then the screenshot.
set -u
work=$1
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache \
  GDK_PIXBUF_MODULE_FILE=$work/loaders.cache GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
  eog --new-instance "$work/quadrants.ras" >"$work/eog.log" 2>&1 &
eog=$!
window=
for _ in $(seq 1 100); do
  window=$(xwininfo -root -tree 2>/dev/null | grep -E '"quadrants.ras' | grep -oE '[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+' | sort -t x -k1,1nr | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
# Screenshots until the image is drawn (at most about 15 s on a busy machine).
for _ in $(seq 1 30); do
  sleep 0.5
  import -window root "$work/screen.png"
  [ -n "$window" ] && /usr/bin/python3 "$work/check.py" -q "$work/screen.png" "$window" && break
done
kill "$eog" 2>/dev/null
wait "$eog" 2>/dev/null
echo "$window" >"$work/window"
EOF
# eog's settings of a fresh user, but with the sidebar closed: the image has
# the window to itself.
mkdir -p "$work/home/.config/glib-2.0/settings"
printf '[org/gnome/eog/ui]\nsidebar=false\n' >"$work/home/.config/glib-2.0/settings/keyfile"
xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- bash "$work/session.sh" "$work" >/dev/null 2>&1 || true
[ -f "$work/screen.png" ] || { echo "eog-screenshot: no screenshot was taken" >&2; cat "$work/eog.log" >&2 || true; exit 1; }
cp "$work/screen.png" "$shot"
window=$(cat "$work/window")
[ -n "$window" ] || { echo "eog-screenshot: eog opened no window for quadrants.ras" >&2; cat "$work/eog.log" >&2 || true; exit 1; }
echo "eog-screenshot: eog's window $window, screenshot $shot"

/usr/bin/python3 "$work/check.py" "$shot" "$window"
