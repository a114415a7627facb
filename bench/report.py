#!/usr/bin/python3
"""Runs ras_bench as whole processes and prints a Markdown table: each
workload's MB/s (median and slowest of the runs), the memcpy into fresh memory
of the same byte count measured right after it in the same process, the ratio
of the medians, and the goal it is held to.

    bench/report.py PATH/TO/ras_bench [RUNS] [--before PATH/TO/other/ras_bench] [extra ras_bench arguments]

With --before, the two programs run in turn (before, after, before, ...), and
the table shows the other program's median beside each figure.
"""
import json
import statistics
import subprocess
import sys
import tempfile

# workload -> ratio to the memcpy into fresh memory that the workload must reach
GOALS = {
    "load/plain24_4096x4096": 0.50,
    "expand/drawing_8192x8192": 1.00,
    "expand/noise_8192x8192": 0.50,
    "encode/drawing_8192x8192": 1.00,
    "encode/noise_8192x8192": 0.50,
    "save/plain24_4096x4096": 0.30,
}


def run_once(binary, extra):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, "--benchmark_out_format=json", "--benchmark_out=" + out.name] + extra,
                       check=True, stdout=subprocess.DEVNULL)
        data = json.load(open(out.name))
    rates, errors = {}, []
    for b in data["benchmarks"]:
        name = b["run_name"].removesuffix("/real_time")
        if b.get("error_occurred"):
            errors.append("%s: %s" % (name, b.get("error_message")))
            continue
        rates[name] = b["bytes_per_second"] / 1e6
        for key in ("ratio_in", "ratio_out"):
            if key in b:
                rates[name + ":" + key] = b[key]
    return rates, errors


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    binary = args.pop(0)
    runs = 5
    if args and args[0].isdigit():
        runs = int(args.pop(0))
    before = None
    if len(args) >= 2 and args[0] == "--before":
        before = args[1]
        args = args[2:]
    extra = args

    samples = {"after": {}, "before": {}}
    errors = []
    order = []
    for k in range(runs):
        for which, program in (("before", before), ("after", binary)):
            if not program:
                continue
            sys.stderr.write("run %d of %d: %s\n" % (k + 1, runs, program))
            rates, errs = run_once(program, extra)
            errors += ["%s: %s" % (which, e) for e in errs]
            for name, value in rates.items():
                samples[which].setdefault(name, []).append(value)
                if which == "after" and name not in order and ":" not in name and not name.endswith("/memcpy"):
                    order.append(name)

    after = samples["after"]
    head = "| workload | MB/s median | slowest | memcpy MB/s | ratio | stream / image | goal | result |"
    rule = "|---|---:|---:|---:|---:|---:|---|---|"
    if before:
        head += " before: MB/s | ratio |"
        rule += "---:|---:|"
    print(head)
    print(rule)
    for name in order:
        rate = statistics.median(after[name])
        slowest = min(after[name])
        base = statistics.median(after.get(name + "/memcpy", [float("nan")]))
        ratio = rate / base
        goal = GOALS.get(name)
        if goal:
            goal_text = ">= %.0f %%" % (100 * goal)
            result = "met" if ratio >= goal else "**missed**"
        else:
            goal_text, result = "-", "-"
        stream = ""
        for key in ("ratio_in", "ratio_out"):
            if name + ":" + key in after:
                stream = "%.4f" % after[name + ":" + key][0]
        line = "| %s | %.0f | %.0f | %.0f | %.0f %% | %s | %s | %s |" % (name, rate, slowest, base, 100 * ratio,
                                                                     stream, goal_text, result)
        if before:
            old = samples["before"].get(name)
            old_base = samples["before"].get(name + "/memcpy")
            if old and old_base:
                line += " %.0f | %.0f %% |" % (statistics.median(old),
                                               100 * statistics.median(old) / statistics.median(old_base))
            else:
                line += " - | - |"
        print(line)
    print("\n%d runs of each program, one whole process per run%s." %
          (runs, ", the two programs in turn" if before else ""))
    for e in errors:
        print("ERROR " + e)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
