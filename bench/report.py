#!/usr/bin/python3
"""Runs ras_bench and prints a Markdown table: each workload's MB/s (median of
the repetitions), the memcpy of the same byte count measured right after it,
their ratio, and the goal it is held to.

    bench/report.py PATH/TO/ras_bench [REPETITIONS] [extra ras_bench arguments]
"""
import json
import subprocess
import sys
import tempfile

# workload -> (ratio to memcpy the workload must reach, strictly above?)
GOALS = {
    "load/plain24_4096x4096": (0.50, False),
    "expand/drawing_8192x8192": (1.00, True),
    "load/rle8_drawing_8192x8192": (0.30, False),
    "load/rle8_noise_8192x8192": (0.20, False),
    "encode/drawing_8192x8192": (1.00, True),
    "encode/noise_8192x8192": (0.25, False),
    "save/plain24_4096x4096": (0.30, False),
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    repetitions = sys.argv[2] if len(sys.argv) > 2 else "5"
    extra = sys.argv[3:]
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, "--benchmark_repetitions=" + repetitions,
                        "--benchmark_report_aggregates_only=true",
                        "--benchmark_out_format=json", "--benchmark_out=" + out.name] + extra,
                       check=True, stdout=sys.stderr)
        data = json.load(open(out.name))

    median = {}
    extras = {}
    errors = []
    order = []
    for b in data["benchmarks"]:
        name = b["run_name"].removesuffix("/real_time")
        if b.get("error_occurred"):
            errors.append("%s: %s" % (name, b.get("error_message")))
            continue
        if b.get("aggregate_name", "median") != "median":
            continue
        median[name] = b["bytes_per_second"] / 1e6
        for key in ("ratio_in", "ratio_out"):
            if key in b:
                extras[name] = b[key]
        if not name.endswith("/memcpy") and name not in order:
            order.append(name)

    print("| workload | MB/s | memcpy MB/s | ratio | stream / image | goal | result |")
    print("|---|---:|---:|---:|---:|---|---|")
    for name in order:
        rate, base = median[name], median.get(name + "/memcpy")
        ratio = rate / base if base else float("nan")
        goal = GOALS.get(name)
        if goal:
            threshold, strict = goal
            met = ratio > threshold if strict else ratio >= threshold
            goal_text = ("> %.0f %%" if strict else ">= %.0f %%") % (100 * threshold)
            result = "met" if met else "**missed**"
        else:
            goal_text, result = "-", "-"
        stream = "%.4f" % extras[name] if name in extras else ""
        print("| %s | %.0f | %.0f | %.0f %% | %s | %s | %s |" % (name, rate, base or 0, 100 * ratio, stream,
                                                           goal_text, result))
    for e in errors:
        print("ERROR " + e)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
