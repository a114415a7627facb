#!/usr/bin/env bash
# The shipped DLL beside the native build: loads and saves through Kfrasu.dll
# under wine in a 32-bit process, its cores from the DLL's own object code, a
# memcpy of the same bytes in each process, and the native build with the
# stand-in kernel's large blocks on huge pages and on ordinary pages.
# Prints a Markdown table: MB/s (10^6 bytes of image per second) as the median
# of the rounds, the slowest round in brackets.
#
#   bench/dll_bench.sh [ROUNDS]     (default 5)
#   WIN32_BUILD  the Windows build (default build/win32, built already)
#   NATIVE_BUILD a native Release build (default build/bench; configured and
#                its ras_call_bench built here)
#   BENCH_DIR    where the input files go (default /tmp/ras_dll_bench, 400 MB)
#
# Each round runs the three processes one after the other (native huge pages,
# DLL, native ordinary pages), so the three see the same minute of the machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-5}
win32=${WIN32_BUILD:-$root/build/win32}
native=${NATIVE_BUILD:-$root/build/bench}
dir=${BENCH_DIR:-/tmp/ras_dll_bench}

[ -f "$win32/bin/ras_call_bench.exe" ] || { echo "dll_bench: build $win32 first (scripts/build.sh)" >&2; exit 1; }
cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" -j"${JOBS:-2}" --target ras_call_bench >/dev/null

mkdir -p "$dir"
"$native/bench/ras_call_bench" "$dir" make
windir="Z:$(echo "$dir" | tr / '\\')"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 1; r <= rounds; ++r)); do
  echo "round $r of $rounds" >&2
  "$native/bench/ras_call_bench" "$dir" run 1 | sed 's/^/huge /' >>"$out"
  (cd "$win32/bin" && wine ./ras_call_bench.exe "$windir" run 1) | tr -d '\r' | sed 's/^/dll /' >>"$out"
  "$native/bench/ras_call_bench" "$dir" run 1 --ordinary-pages | sed 's/^/ordinary /' >>"$out"
done

/usr/bin/python3 - "$out" <<'EOF'
import collections
import statistics
import sys

runs = collections.defaultdict(list)  # (build, workload, image) -> seconds
size = {}
for line in open(sys.argv[1]):
    build, name, nbytes, seconds = line.split()
    what, image = name.split("/")
    runs[(build, what, image)].append(float(seconds))
    size[image] = int(nbytes)

def rate(build, what, image):
    t = runs[(build, what, image)]
    return size[image] / statistics.median(t) / 1e6, size[image] / max(t) / 1e6

images = ["drawing8", "noise8", "drawing24", "noise24"]
label = {"drawing8": "8192x8192x8 drawing", "noise8": "8192x8192x8 noise",
         "drawing24": "4096x4096x24 drawing", "noise24": "4096x4096x24 noise"}
works = ["read_copy", "load_plain", "load_rle", "save_plain", "save_rle", "encode", "expand"]
print("| workload | image | DLL MB/s | DLL memcpy MB/s | DLL / memcpy | native MB/s, huge pages | "
      "native MB/s, ordinary pages | DLL time / native, huge | DLL time / native, ordinary |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
for what in works:
    for image in images:
        d, ds = rate("dll", what, image)
        m, _ = rate("dll", "memcpy", image)
        h, hs = rate("huge", what, image)
        o, os_ = rate("ordinary", what, image)
        print("| %s | %s | %.0f (%.0f) | %.0f | %.0f %% | %.0f (%.0f) | %.0f (%.0f) | %.2f | %.2f |" % (
            what, label[image], d, ds, m, 100 * d / m, h, hs, o, os_, h / d, o / d))
for image in images:
    h, _ = rate("huge", "memcpy", image)
    print("| memcpy | %s | %.0f | | | %.0f | %.0f | | |" % (label[image], rate("dll", "memcpy", image)[0], h,
                                                         rate("ordinary", "memcpy", image)[0]))
EOF
