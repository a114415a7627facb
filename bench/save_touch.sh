#!/usr/bin/env bash
# Whole run-length saves, one per process, interleaved between one or more
# builds of ras_save_touch (say, before and after a change), with and without
# transparent huge pages. Prints, per workload, page mode and build, the
# median and the slowest call time of RUNS runs and the median page faults.
#   save_touch.sh RUNS OUT_DIR BINARY...
set -euo pipefail
runs=${1:?usage: save_touch.sh RUNS OUT_DIR BINARY...}
out=${2:?usage: save_touch.sh RUNS OUT_DIR BINARY...}
shift 2
[ $# -ge 1 ] || { echo "usage: save_touch.sh RUNS OUT_DIR BINARY..." >&2; exit 2; }
mkdir -p "$out"
log="$out/save_touch.log"
: >"$log"
for workload in drawing8 noise8 escapes8 picture24 noise24; do
  for pages in huge small-pages; do
    for ((r = 0; r < runs; ++r)); do
      b=0
      for bin in "$@"; do
        line=$("$bin" "$workload" "$out/save_touch.ras" "$pages")
        echo "$b $line" >>"$log"
        b=$((b + 1))
      done
    done
  done
done
rm -f "$out/save_touch.ras"
python3 - "$log" "$@" <<'PY'
import sys, statistics
log, bins = sys.argv[1], sys.argv[2:]
rows = {}
for line in open(log):
    b, workload, pages, ms, faults, size = line.split()
    key = (workload, pages, int(b))
    rows.setdefault(key, []).append((float(ms[3:]), int(faults[7:]), int(size[5:])))
print(f"{'workload':10} {'pages':6} {'build':>5} {'median ms':>10} {'slowest ms':>10} {'faults':>8} {'file bytes':>11}")
for (workload, pages, b), v in rows.items():
    ms = [x[0] for x in v]
    print(f"{workload:10} {pages:6} {b:>5} {statistics.median(ms):>10.1f} {max(ms):>10.1f} "
          f"{int(statistics.median([x[1] for x in v])):>8} {v[0][2]:>11}")
print("builds: " + ", ".join(f"{i} = {p}" for i, p in enumerate(bins)))
PY
