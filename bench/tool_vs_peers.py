#!/usr/bin/python3
"""rasconv against every installed independent Sun Raster codec, whole
processes, paired and interleaved runs. Started by bench/tool_vs_peers.sh
(see there for the options); prints one table per kind of job.

Each run of a workload starts every tool once, in an order that turns by one
from run to run, so that a slow minute of the shared machine falls on all of
them. A tool's output is checked once, before the timed runs: its pixels must
be the source's, else its column shows what went wrong and it is not counted
as a peer for that workload.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

try:
    import numpy as np
except ImportError:  # the pixel checks need numpy; without it outputs are only checked for a zero exit
    np = None

PY = "/usr/bin/python3"

# Peers written in Python, each a short program run as its own process.
PIL_DECODE = r"""
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
im = Image.open(sys.argv[1])
if im.mode not in ("1", "L", "RGB"):
    im = im.convert("RGB")
if sys.argv[2] == "-":
    im.save(sys.stdout.buffer, "PPM")
else:
    im.save(sys.argv[2])
"""
CV_DECODE = r"""
import sys, cv2
im = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
if im is None:
    sys.exit("OpenCV cannot read " + sys.argv[1])
if sys.argv[2] == "-":
    ok, data = cv2.imencode(".ppm" if im.ndim == 3 else ".pgm", im)
    sys.stdout.buffer.write(data.tobytes())
else:
    ok = cv2.imwrite(sys.argv[2], im)
sys.exit(0 if ok else 1)
"""
CV_ENCODE = r"""
import sys, cv2
im = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
ok, data = cv2.imencode(".ras", im)
sys.stdout.buffer.write(data.tobytes())
sys.exit(0 if ok else 1)
"""


def have(cmd):
    return shutil.which(cmd) is not None


def python_has(module):
    return subprocess.run([PY, "-c", "import " + module], capture_output=True).returncode == 0


# ----------------------------------------------------------------- pixels

def read_pnm(data):
    """(width, height, gray?, pixels) of a PNM held in bytes; pixels as a
    numpy array of one byte per sample (gray) or three (RGB)."""
    fields = []
    i = 2
    magic = data[:2]
    need = 2 if magic == b"P4" else 3
    while len(fields) < need:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] not in (b"\n", b""):
                i += 1
            continue
        j = i
        while data[j:j + 1].isdigit():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    i += 1
    w, h = fields[0], fields[1]
    if magic == b"P4":
        rows = np.frombuffer(data, np.uint8, (w + 7) // 8 * h, i).reshape(h, (w + 7) // 8)
        bits = np.unpackbits(rows, axis=1)[:, :w]
        return w, h, True, ((1 - bits) * 255).astype(np.uint8)
    if fields[2] != 255:
        raise ValueError("maxval %d" % fields[2])
    if magic == b"P5":
        return w, h, True, np.frombuffer(data, np.uint8, w * h, i).reshape(h, w)
    if magic == b"P6":
        px = np.frombuffer(data, np.uint8, w * h * 3, i).reshape(h, w, 3)
        if (px[:, :, 0] == px[:, :, 1]).all() and (px[:, :, 1] == px[:, :, 2]).all():
            return w, h, True, px[:, :, 0]
        return w, h, False, px
    raise ValueError("not a binary PNM (%r)" % magic)


def same_pixels(a, b):
    return a[0] == b[0] and a[1] == b[1] and a[2] == b[2] and np.array_equal(a[3], b[3])


def pixels_of_file(path, rasconv, work):
    """Pixels of a PNM, PNG or Sun Raster file (the latter two decoded by rasconv)."""
    with open(path, "rb") as f:
        head = f.read(2)
    if head[:1] == b"P":
        with open(path, "rb") as f:
            return read_pnm(f.read())
    if head == b"\x89P":
        from PIL import Image
        Image.MAX_IMAGE_PIXELS = None
        im = Image.open(path)
        gray = im.mode in ("1", "L") or (im.mode == "P" and all(
            c[0] == c[1] == c[2] for c in zip(*[iter(im.getpalette())] * 3)))
        im = im.convert("L" if gray else "RGB")
        return im.width, im.height, gray, np.asarray(im)
    tmp = os.path.join(work, "check.ppm")
    p = subprocess.run([rasconv, "decode", "-q"] + NO_LIMIT + ["--format", "ppm", path, tmp], capture_output=True)
    if p.returncode != 0:
        raise ValueError(p.stderr.decode(errors="replace").strip())
    with open(tmp, "rb") as f:
        r = read_pnm(f.read())
    os.unlink(tmp)
    return r


def ras_kind(path):
    """'depth/type' of a Sun Raster file's header."""
    with open(path, "rb") as f:
        h = f.read(32)
    if len(h) < 32 or h[:4] != b"\x59\xa6\x6a\x95":
        return "?"
    return "%d/%d" % (int.from_bytes(h[12:16], "big"), int.from_bytes(h[20:24], "big"))


# ----------------------------------------------------------------- running

TIME = "/usr/bin/time"
NO_LIMIT = []  # the option that lifts rasconv's pixel limit, where it has one
PEAK = None  # the file /usr/bin/time writes the peak to


def run_once(argv, out_path, env=None):
    """Wall seconds, peak resident KiB and exit status of one whole process
    (its waited-for children included), standard output to out_path.

    The peak comes from /usr/bin/time, which starts the command: a process
    forked from this script would count the script's own pages in its peak."""
    if PEAK:
        argv = [TIME, "-f", "%M", "-o", PEAK] + argv
    with open(out_path, "wb") as out, open(os.devnull, "rb") as inp:
        start = time.perf_counter()
        code = subprocess.call(argv, stdin=inp, stdout=out, stderr=subprocess.DEVNULL, env=env)
        wall = time.perf_counter() - start
    peak = 0
    if PEAK:
        with open(PEAK) as f:
            last = f.read().split()
        peak = int(last[-1]) if last and last[-1].isdigit() else 0
    return wall, peak, code


class Tool:
    def __init__(self, name, argv, out, env=None):
        self.name, self.argv, self.out, self.env = name, argv, out, env
        self.times, self.peaks = [], []
        self.note = ""      # what the check found ("" when the output is right)
        self.counts = True  # a peer that did the job
        self.size = 0       # bytes written (the output file)
        self.file = None    # the output file when it is not standard output


def median(xs):
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


# ----------------------------------------------------------------- workloads

# name, source, depth, run-length, side (the side is scaled by --scale)
WORKLOADS = [
    ("24-bit plain photo", "photo", 24, False, 4096),
    ("8-bit plain drawing", "drawing16", 8, False, 8192),
    ("8-bit rle drawing", "drawing16", 8, True, 8192),
    ("8-bit rle noise", "noise", 8, True, 8192),
    ("8-bit rle escape-dense", "escape", 8, True, 8192),
    ("1-bit plain", "bilevel", 1, False, 16384),
    ("24-bit rle photo", "photo", 24, True, 4096),
    ("24-bit rle drawing", "drawing24", 24, True, 8192),
    ("8-bit plain 30000", "gray", 8, False, 30000),
    ("8-bit rle 30000", "gray", 8, True, 30000),
]
PNG_WORKLOADS = ["24-bit plain photo", "8-bit rle drawing", "1-bit plain", "24-bit rle drawing"]
# At 30000 x 30000 only peers that hold at most a few bytes a pixel run: the
# two Magicks keep 8 bytes a pixel (16-bit RGBA), 7 GiB here.
BIG_SIDE = 20000


def source_file(args, name, side):
    ext = {"photo": "ppm", "bilevel": "pbm", "drawing16": "ppm", "drawing24": "ppm"}.get(name, "pgm")
    path = os.path.join(args.work, "%s_%d.%s" % (name, side, ext))
    if os.path.exists(path):
        return path
    if name in ("photo", "bilevel"):
        d = os.path.join(args.work, "samples_%d" % side)
        subprocess.run([args.samples, d, "--size", "%dx%d" % (side, side), "--pnm", "--only", name], check=True)
        os.rename(os.path.join(d, "%s.%s" % (name, ext)), path)
        shutil.rmtree(d)
    else:
        subprocess.run([args.inputs, args.work, name, str(side)], check=True)
        os.rename(os.path.join(args.work, "%s.%s" % (name, ext)), path)
    return path


def ras_file(args, source, depth, rle):
    path = source.rsplit(".", 1)[0] + "_%d%s.ras" % (depth, "r" if rle else "")
    if not os.path.exists(path):
        cmd = [args.rasconv, "encode", "-q"] + NO_LIMIT + ["--depth", str(depth)] + (["--rle"] if rle else []) + [source, path]
        subprocess.run(cmd, check=True)
    return path


def decode_tools(args, ras, side, png):
    o = lambda name: "-" if not png else os.path.join(args.work, "out_%s.png" % name)
    ext_out = lambda name: os.devnull
    tools = []
    rc = [args.rasconv, "decode", "-q"] + NO_LIMIT + [ras, o("rasconv")]
    tools.append(Tool("rasconv", rc, ext_out("rasconv")))
    if args.checked and not png:
        env = dict(os.environ, RASCONV_CHECKED_KERNEL="1")
        tools.append(Tool("checked", [args.rasconv, "decode", "-q"] + NO_LIMIT + [ras, o("checked")], ext_out("checked"),
                          env))
    big = side >= BIG_SIDE
    if have("rasttopnm"):
        if png:
            if have("pnmtopng"):
                tools.append(Tool("netpbm", ["sh", "-c", 'rasttopnm "$1" | pnmtopng > "$2"', "sh", ras, o("netpbm")],
                                  ext_out("netpbm")))
        else:
            tools.append(Tool("netpbm", ["rasttopnm", ras], os.devnull))
    if os.path.exists(args.im) and not big:
        tools.append(Tool("ImageMagick", [args.im, ras, o("im") if png else "pnm:-"], ext_out("im")))
    if have("gm") and not big:
        tools.append(Tool("GraphicsMagick", ["gm", "convert", ras, o("gm") if png else "pnm:-"], ext_out("gm")))
    if args.pil:
        tools.append(Tool("Pillow", [PY, "-c", PIL_DECODE, ras, o("pil")], ext_out("pil")))
    if have("ffmpeg"):
        if png:
            tools.append(Tool("FFmpeg", ["ffmpeg", "-v", "error", "-y", "-i", ras, o("ffmpeg")], ext_out("ffmpeg")))
        else:
            tools.append(Tool("FFmpeg", ["ffmpeg", "-v", "error", "-i", ras, "-f", "image2pipe", "-c:v",
                                         args.ffmpeg_codec, "-"], os.devnull))
    if args.cv:
        tools.append(Tool("OpenCV", [PY, "-c", CV_DECODE, ras, o("cv")], ext_out("cv")))
    for t in tools:
        t.file = None if not png else t.argv[-1]
    return tools


def encode_tools(args, source, depth, rle, side):
    out = lambda name: os.devnull
    big = side >= BIG_SIDE
    tools = []
    rc = [args.rasconv, "encode", "-q"] + NO_LIMIT + ["--depth", str(depth)] + (["--rle"] if rle else []) + [source, "-"]
    tools.append(Tool("rasconv", rc, out("rasconv")))
    if args.checked:
        tools.append(Tool("checked", rc, out("checked"), dict(os.environ, RASCONV_CHECKED_KERNEL="1")))
    if have("pnmtorast"):
        tools.append(Tool("netpbm", ["pnmtorast", "-rle" if rle else "-standard", source], out("netpbm")))
    if not rle:  # the two Magicks and OpenCV write plain files only
        if os.path.exists(args.im) and not big:
            tools.append(Tool("ImageMagick", [args.im, source, "ras:-"], out("im")))
        if have("gm") and not big:
            tools.append(Tool("GraphicsMagick", ["gm", "convert", source, "ras:-"], out("gm")))
        if args.cv:
            tools.append(Tool("OpenCV", [PY, "-c", CV_ENCODE, source], out("cv")))
    if have("ffmpeg"):
        tools.append(Tool("FFmpeg", ["ffmpeg", "-v", "error", "-i", source, "-c:v", "sunrast", "-rle",
                                     "1" if rle else "0", "-f", "image2pipe", "-"], out("ffmpeg")))
    return tools


def check(args, tools, want, encode, rle):
    """Runs each tool once (a warm-up) and checks its output against want."""
    ours = None
    for t in tools:
        check_out = os.path.join(args.work, "check_%s.out" % t.name)
        _, _, code = run_once(t.argv, check_out, t.env)
        if code != 0:
            t.note, t.counts = "fails (exit %d)" % code, False
            continue
        path = t.file or check_out
        t.size = os.path.getsize(path)
        if np is None:
            continue
        try:
            got = pixels_of_file(path, args.rasconv, args.work)
        except ValueError as e:
            t.note, t.counts = "unreadable: %s" % str(e)[:40], False
            continue
        if not same_pixels(got, want):
            t.note, t.counts = "wrong pixels", False
        elif encode:
            # Depth / type of the file written, where it is not rasconv's.
            kind = ras_kind(path)
            if t is tools[0]:
                ours = kind
            elif kind != ours:
                t.note = "wrote depth/type " + kind
        os.unlink(check_out)


def time_runs(args, tools):
    for i in range(args.runs):
        k = i % len(tools)
        for t in tools[k:] + tools[:k]:
            wall, peak, code = run_once(t.argv, t.out, t.env)
            if code != 0:
                t.note, t.counts = "fails (exit %d)" % code, False
            t.times.append(wall)
            t.peaks.append(peak)


def ms(x):
    return "%.0f" % (1000 * x) if x >= 0.0995 else "%.1f" % (1000 * x)


def report(title, rows, sizes):
    names = []
    for _, tools in rows:
        for t in tools:
            if t.name not in names:
                names.append(t.name)
    head = ["workload", "rasconv med", "max"] + [n for n in names if n != "rasconv"] + \
           ["fastest peer", "x", "goal"]
    if sizes:
        head += ["size vs median peer"]
    lines = [head]
    notes = []
    for name, tools in rows:
        ours = tools[0]
        m, worst = median(ours.times), max(ours.times)
        cells = [name, ms(m), ms(worst)]
        peers = [t for t in tools[1:] if t.name != "checked" and t.counts]
        for n in names[1:]:
            t = next((t for t in tools if t.name == n), None)
            if t is None:
                cells.append("-")
                continue
            c = "%s/%s" % (ms(median(t.times)), ms(max(t.times)))
            if t.note:
                c += " *"
                notes.append("%s, %s: %s" % (name, n, t.note))
            cells.append(c)
        if peers:
            best = min(peers, key=lambda t: median(t.times))
            bm = median(best.times)
            x = bm / m
            why = []
            if x < 2:
                why.append("median %.2fx" % x)
            if worst >= bm:
                why.append("slowest run behind")
            if sizes:
                mp = median(sorted(t.size for t in peers))
                grown = 100.0 * (ours.size - mp) / mp
                if grown > 5:
                    why.append("file %+.1f %%" % grown)
            cells += [best.name, "%.2f" % x, "NOT MET (%s)" % ", ".join(why) if why else "met"]
            if sizes:
                cells.append("%+.1f %%" % grown)
        else:
            cells += ["-", "-", "-"] + (["-"] if sizes else [])
        if ours.note:
            notes.append("%s, rasconv: %s" % (name, ours.note))
        lines.append(cells)
    print("\n### " + title + "\n")
    print("| " + " | ".join(lines[0]) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(lines[0]))) + "|")
    for row in lines[1:]:
        print("| " + " | ".join(row) + " |")
    if notes:
        print()
        for n in notes:
            print("- " + n)
    sys.stdout.flush()


def memory_report(rows):
    print("\n### Peak memory (resident, largest of the runs)\n")
    names = []
    for _, tools in rows:
        for t in tools:
            if t.name not in names:
                names.append(t.name)
    print("| workload | " + " | ".join(names) + " |")
    print("|---|" + "---:|" * len(names))
    for name, tools in rows:
        cells = []
        for n in names:
            t = next((t for t in tools if t.name == n), None)
            cells.append("-" if t is None or not t.peaks else "%.1f MiB" % (max(t.peaks) / 1024))
        print("| %s | %s |" % (name, " | ".join(cells)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--inputs", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--scale", type=int, default=1, help="divide every side by this (a quick look)")
    ap.add_argument("--only", default="", help="comma-separated words; workloads whose name holds one")
    ap.add_argument("--jobs", default="decode,encode,png")
    ap.add_argument("--checked", action="store_true", help="also rasconv with the kernel's checked mode")
    ap.add_argument("--im", default="/usr/bin/convert-im6.q16")
    args = ap.parse_args()
    global PEAK
    if os.access(TIME, os.X_OK):
        PEAK = os.path.join(args.work, "peak.txt")
    # rasconv refuses images over 16384 x 16384 unless told otherwise.
    helptext = subprocess.run([args.rasconv, "decode", "--help"], capture_output=True).stdout
    if b"--max-pixels" in helptext:
        NO_LIMIT[:] = ["--max-pixels", "0"]
    args.pil = python_has("PIL")
    args.cv = python_has("cv2")
    jobs = args.jobs.split(",")
    only = [w for w in args.only.split(",") if w]
    chosen = [w for w in WORKLOADS if not only or any(o in w[0] for o in only)]
    print("rasconv against its peers: %d paired runs each, sides divided by %d; load average %s at the start"
          % (args.runs, args.scale, " ".join("%.1f" % x for x in os.getloadavg())))
    results = {j: [] for j in jobs}
    for name, src, depth, rle, side in chosen:
        side //= args.scale
        source = source_file(args, src, side)
        want = pixels_of_file(source, args.rasconv, args.work) if np is not None else None
        ras = ras_file(args, source, depth, rle)
        label = "%s %d²" % (name.replace(" 30000", ""), side)
        args.ffmpeg_codec = {1: "pbm", 8: "pgm" if src in ("gray", "noise", "escape") else "ppm"}.get(depth, "ppm")
        for job in jobs:
            if job == "png" and name not in PNG_WORKLOADS:
                continue
            if job == "encode":
                tools = encode_tools(args, source, depth, rle, side)
            else:
                tools = decode_tools(args, ras, side, job == "png")
            print("  %s %s: %s" % (job, label, ", ".join(t.name for t in tools)), file=sys.stderr)
            check(args, tools, want, job == "encode", rle)
            time_runs(args, tools)
            results[job].append((label, tools))
            print("    " + ", ".join("%s %s/%s%s" % (t.name, ms(median(t.times)), ms(max(t.times)),
                                                   "" if t.counts else " (not counted)") for t in tools),
                  file=sys.stderr)
        del want
    titles = {"decode": "Decode: .ras to PNM on standard output (ms, median/slowest)",
              "encode": "Encode: PNM to .ras on standard output (ms, median/slowest)",
              "png": "PNG writing: .ras to a .png file (ms, median/slowest)"}
    for job in jobs:
        if results[job]:
            report(titles[job], results[job], job == "png")
    memory_report(results.get("decode", []) + [(l + " encode", t) for l, t in results.get("encode", [])])
    print("\nload average at the end: %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
