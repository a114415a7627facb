#!/usr/bin/python3
"""Sun Raster to PNG: rasconv at one thread and at its default thread count
against every peer that writes PNG, whole processes, interleaved runs (the
order turned by one each round). Started by bench/png_vs_peers.sh (see there
for the options); prints one table of times and sizes and one of peak memory.

The workloads are written by netpbm's pnmtorast from PNM files of
bench/tool_inputs and make_samples; the 24-bit run-length one is re-encoded
by rasconv from the PNM (pnmtorast writes 24-bit files plain even with -rle)
and checked against the plain file by rasttopnm. Every tool's PNG is checked
once before the timed runs: a peer whose pixels are not the source's does
not count.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_vs_peers as tv  # noqa: E402  (the runner, the pixel checks and the peers' commands)

# name, source (make_samples or tool_inputs), side, pnmtorast options
WORKLOADS = [
    ("24-bit plain photo", "photo", 4096, ["-standard"]),
    ("8-bit rle 16-color drawing", "drawing16", 8192, ["-rle"]),
    ("24-bit rle drawing", "drawing24", 8192, None),
    ("1-bit plain drawing", "bilevel", 16384, ["-standard"]),
    ("8-bit plain gray with noise", "graynoise", 8192, ["-standard"]),
]
BIG = ("8-bit plain gray", "gray", 30000, ["-standard"])


def ras_file(args, source, options):
    path = source.rsplit(".", 1)[0] + ".ras"
    if os.path.exists(path):
        return path
    if options is not None:
        with open(path, "wb") as f:
            subprocess.run(["pnmtorast"] + options + [source], stdout=f, stderr=subprocess.DEVNULL, check=True)
        return path
    # 24-bit run-length: rasconv's encoder, checked by rasttopnm against pnmtorast's plain file.
    plain = source.rsplit(".", 1)[0] + "_plain.ras"
    with open(plain, "wb") as f:
        subprocess.run(["pnmtorast", "-standard", source], stdout=f, stderr=subprocess.DEVNULL, check=True)
    subprocess.run([args.rasconv, "encode", "-q", "--max-pixels", "0", "--rle", "--depth", "24", source, path],
                   check=True)
    a = subprocess.run(["rasttopnm", plain], capture_output=True, check=True).stdout
    b = subprocess.run(["rasttopnm", path], capture_output=True, check=True).stdout
    os.unlink(plain)
    if a != b:
        sys.exit("bench: rasttopnm reads %s otherwise than the plain file" % path)
    with open(path, "rb") as f:
        head = f.read(24)
    if int.from_bytes(head[20:24], "big") != 2:
        sys.exit("bench: %s is not run-length encoded" % path)
    return path


def rasconv_tool(args, name, ras, threads):
    out = os.path.join(args.work, "out_%s.png" % name)
    argv = [args.rasconv, "decode", "-q", "--max-pixels", "0"] + (["--threads", str(threads)] if threads else []) + \
           [ras, out]
    t = tv.Tool(name, argv, os.devnull)
    t.file = out
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--inputs", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--only", default="")
    ap.add_argument("--no-big", action="store_true", help="leave out the 30000² memory run")
    ap.add_argument("--im", default="/usr/bin/convert-im6.q16")
    args = ap.parse_args()
    args.checked = False
    args.pil = tv.python_has("PIL")
    args.cv = tv.python_has("cv2")
    if os.access(tv.TIME, os.X_OK):
        tv.PEAK = os.path.join(args.work, "peak.txt")
    tv.NO_LIMIT[:] = ["--max-pixels", "0"]
    procs = len(os.sched_getaffinity(0))
    only = [w for w in args.only.split(",") if w]
    print("rasconv decode X.ras Y.png against its peers: %d interleaved runs, sides divided by %d, %d processors "
          "(default threads: %d); load average %s at the start"
          % (args.runs, args.scale, procs, procs, " ".join("%.1f" % x for x in os.getloadavg())))
    rows = []
    for name, src, side, options in WORKLOADS:
        if only and not any(o in name for o in only):
            continue
        side //= args.scale
        source = tv.source_file(args, src, side)
        want = tv.pixels_of_file(source, args.rasconv, args.work)
        ras = ras_file(args, source, options)
        # The peers of tool_vs_peers, rasconv's own entries replaced by its two.
        peers = [t for t in tv.decode_tools(args, ras, side, True) if t.name != "rasconv"]
        tools = [rasconv_tool(args, "rasconv", ras, 1), rasconv_tool(args, "threads", ras, 0)] + peers
        label = "%s %d²" % (name, side)
        print("  %s: %s" % (label, ", ".join(t.name for t in tools)), file=sys.stderr)
        tv.check(args, tools, want, False, False)
        del want
        tv.time_runs(args, tools)
        rows.append((label, tools))
        print("    " + ", ".join("%s %s/%s%s" % (t.name, tv.ms(tv.median(t.times)), tv.ms(max(t.times)),
                                               "" if t.counts else " (not counted)") for t in tools), file=sys.stderr)
        for t in tools:
            if t.file and os.path.exists(t.file):
                os.unlink(t.file)

    names = []
    for _, tools in rows:
        for t in tools[2:]:
            if t.name not in names:
                names.append(t.name)
    print("\n### Sun Raster to PNG (ms, median/slowest; rasconv at --threads 1 and at its default of %d)\n" % procs)
    head = ["workload", "rasconv -t1", "default"] + names + ["fastest peer", "x -t1", "x default", "size vs median peer",
                                                              "goals"]
    print("| " + " | ".join(head) + " |")
    print("|---|" + "---:|" * (len(head) - 1))
    notes = []
    for label, tools in rows:
        one, many = tools[0], tools[1]
        peers = [t for t in tools[2:] if t.counts]
        cells = [label, "%s/%s" % (tv.ms(tv.median(one.times)), tv.ms(max(one.times))),
                 "%s/%s" % (tv.ms(tv.median(many.times)), tv.ms(max(many.times)))]
        for n in names:
            t = next((t for t in tools[2:] if t.name == n), None)
            if t is None:
                cells.append("-")
                continue
            cells.append("%s/%s%s" % (tv.ms(tv.median(t.times)), tv.ms(max(t.times)), "" if t.counts else " *"))
            if t.note:
                notes.append("%s, %s: %s" % (label, n, t.note))
        for t in (one, many):
            if t.note:
                notes.append("%s, rasconv: %s" % (label, t.note))
        if one.size != many.size:
            notes.append("%s: --threads 1 wrote %d bytes, the default %d" % (label, one.size, many.size))
        if not peers:
            print("| " + " | ".join(cells + ["-"] * 5) + " |")
            continue
        best = min(peers, key=lambda t: tv.median(t.times))
        bm = tv.median(best.times)
        x1, xn = bm / tv.median(one.times), bm / tv.median(many.times)
        mp = tv.median(sorted(t.size for t in peers))
        grown = 100.0 * (one.size - mp) / mp
        goals = []
        goals.append("4x %s" % ("met" if x1 >= 4 and max(one.times) < bm else "NOT MET"))
        goals.append("8x %s" % ("met" if xn >= 8 and max(many.times) < bm else "NOT MET"))
        goals.append("size %s" % ("met" if grown <= 5 else "NOT MET"))
        cells += [best.name, "%.2f" % x1, "%.2f" % xn, "%+.1f %%" % grown, ", ".join(goals)]
        print("| " + " | ".join(cells) + " |")
    if notes:
        print()
        for n in notes:
            print("- " + n)
    print("\n(* not counted: see the notes)")

    if not args.no_big and not only:
        name, src, side, options = BIG
        side //= args.scale
        source = tv.source_file(args, src, side)
        ras = ras_file(args, source, options)
        os.unlink(source)
        tools = [rasconv_tool(args, "rasconv", ras, 1), rasconv_tool(args, "threads", ras, 0)]
        tv.time_runs(argparse.Namespace(runs=3), tools)
        rows.append(("%s %d²" % (name, side), tools))
        for t in tools:
            if os.path.exists(t.file):
                os.unlink(t.file)
        os.unlink(ras)
    print("\n### Peak memory (resident, largest of the runs; rasconv at --threads 1 and its default)\n")
    print("| workload | rasconv -t1 | default | peers (least to most) |")
    print("|---|---:|---:|---|")
    for label, tools in rows:
        peers = sorted((max(t.peaks), t.name) for t in tools[2:] if t.peaks)
        print("| %s | %.1f MiB | %.1f MiB | %s |" % (label, max(tools[0].peaks) / 1024, max(tools[1].peaks) / 1024,
                                                    ", ".join("%s %.0f MiB" % (n, p / 1024) for p, n in peers) or "-"))
    print("\nload average at the end: %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
