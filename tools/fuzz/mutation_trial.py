#!/usr/bin/python3
"""A round of mutated inputs through the real rasconv binary (best a sanitizer
build), every reader: PNG, PNM, JPEG, TIFF and Sun Raster, by decode, encode,
info and check. Counts exit statuses, crashes (death by a signal), hangs (no
end within --timeout), sanitizer reports and temporary files left behind,
per format; keeps every finding in --keep. Not a test: a trial run for a
while, its figures printed as a table.

  mutation_trial.py --rasconv PATH --samples PATH [--seconds N] [--jobs N] [--seed N] [--keep DIR]

The seeds are made afresh: the project's samples (make_samples) at a small
size, written by rasconv at every depth and kind, and by ImageMagick and
Pillow where installed (LZW, PackBits, tiled, planar and premultiplied TIFFs,
progressive JPEG, 16-bit, interlaced and animated PNG, PAM of each tuple
type). Every input is judged against a pixel limit of 2048 x 2048, so that
mutated headers cost no more than a few hundred megabytes each.
"""
import argparse
import collections
import io
import multiprocessing
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SANITIZER_WORDS = (b"AddressSanitizer", b"LeakSanitizer", b"UndefinedBehaviorSanitizer", b"runtime error:",
                   b"ThreadSanitizer", b"MemorySanitizer")
INTERESTING = [0, 1, 2, 3, 7, 8, 15, 16, 17, 24, 31, 32, 33, 63, 64, 127, 128, 255, 256, 257, 511, 1000, 1023, 1024,
               4095, 4096, 16383, 16384, 32767, 32768, 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


def kind_of(data):
    if data[:4] == b"\x59\xa6\x6a\x95":
        return "ras"
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return "png"
    if data[:2] in (b"II", b"MM"):
        return "tiff"
    if data[:2] == b"\xff\xd8":
        return "jpeg"
    if data[:1] == b"P":
        return "pnm"
    return "other"


# ---------------------------------------------------------------- seeds

def make_seeds(args, d):
    src = os.path.join(d, "src")
    subprocess.run([args.samples, src, "--size", "37x23", "--pnm"], check=True, capture_output=True)
    subprocess.run([args.samples, os.path.join(d, "even"), "--size", "16x8"], check=True, capture_output=True)
    seeds = []

    def keep(path):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            seeds.append(open(path, "rb").read())

    names = ["photo", "drawing", "bilevel", "colors16", "palette", "gray", "alpha"]
    for folder in (src, os.path.join(d, "even")):
        for f in sorted(os.listdir(folder)):
            keep(os.path.join(folder, f))
    ras = os.path.join(d, "ras")
    os.mkdir(ras)
    for n in names:
        png = os.path.join(src, n + ".png")
        for depth in (1, 4, 8, 24, 32):
            for rle in (False, True):
                out = os.path.join(ras, "%s_%d%s.ras" % (n, depth, "_rle" if rle else ""))
                subprocess.run([args.plain, "encode", "-q", "--depth", str(depth)] + (["--rle"] if rle else []) +
                               [png, out], capture_output=True)
                keep(out)
        base = os.path.join(ras, "%s_8.ras" % n)
        if n == "alpha":
            base = os.path.join(ras, "alpha_32.ras")
        for ext, opts in (("jpg", []), ("tif", []), ("tif", ["--compression", "deflate"]), ("pam", ["--alpha"])):
            out = os.path.join(ras, "%s%s.%s" % (n, "_z" if opts[:1] == ["--compression"] else "", ext))
            subprocess.run([args.plain, "decode", "-q"] + opts + [base, out], capture_output=True)
            keep(out)
    magick = shutil.which("convert-im6.q16")
    if magick:
        rgba = os.path.join(src, "alpha.png")
        photo = os.path.join(src, "photo.png")
        for i, opts in enumerate((["-compress", "LZW"], ["-compress", "RLE"], ["-compress", "Zip", "-depth", "16"],
                                  ["-define", "tiff:tile-geometry=16x16", "-compress", "LZW"],
                                  ["-interlace", "plane", "-compress", "Zip"],
                                  ["-alpha", "on", "-define", "tiff:alpha=associated"],
                                  ["-alpha", "on", "-define", "tiff:alpha=associated", "-depth", "16",
                                   "-interlace", "plane"],
                                  ["-colorspace", "gray", "-type", "GrayscaleAlpha", "-depth", "16"],
                                  ["-compress", "JPEG"], ["-compress", "Group4", "-monochrome"],
                                  ["-orient", "BottomLeft", "-alpha", "on"])):
            out = os.path.join(d, "im%d.tif" % i)
            subprocess.run([magick, rgba if "alpha" in " ".join(opts) or "Grayscale" in " ".join(opts) else photo] +
                           opts + [out], capture_output=True)
            keep(out)
        for i, opts in enumerate((["-interlace", "JPEG"], ["-colorspace", "gray"], ["-sampling-factor", "1x1"],
                                  ["-define", "jpeg:restart-interval=1"])):
            out = os.path.join(d, "im%d.jpg" % i)
            subprocess.run([magick, photo] + opts + [out], capture_output=True)
            keep(out)
        for i, opts in enumerate((["-depth", "16"], ["-interlace", "PNG"], ["-define", "png:color-type=4"],
                                  ["-define", "png:bit-depth=2", "-colors", "4"])):
            out = os.path.join(d, "im%d.png" % i)
            subprocess.run([magick, rgba] + opts + [out], capture_output=True)
            keep(out)
    try:
        from PIL import Image
        a = Image.open(os.path.join(src, "photo.png")).convert("RGB")
        b = Image.open(os.path.join(src, "drawing.png")).convert("RGB")
        for i, opts in enumerate(({"save_all": True, "append_images": [b]},
                                  {"save_all": True, "append_images": [b], "default_image": True})):
            out = io.BytesIO()
            a.save(out, format="PNG", **opts)
            seeds.append(out.getvalue())
        for comp in ("tiff_lzw", "packbits", "tiff_adobe_deflate"):
            out = io.BytesIO()
            a.save(out, format="TIFF", compression=comp)
            seeds.append(out.getvalue())
        out = io.BytesIO()
        a.save(out, format="TIFF", save_all=True, append_images=[b])
        seeds.append(out.getvalue())
    except ImportError:
        pass
    # PNM by hand: plain forms and PAM tuple types.
    seeds += [b"P1\n5 3\n1 0 1 0 1\n0 1 0 1 0\n1 1 1 1 1\n", b"P2\n3 2\n255\n0 128 255\n1 2 3\n",
              b"P3\n2 1\n65535\n0 65535 1 2 3 4\n", b"P4\n9 2\n\xff\x80\x00\x00",
              b"P5\n3 1\n255#c\n\x01\x02\x03", b"P6\n1 1\n255\n\x01\x02\x03P6\n1 1\n255\n\x04\x05\x06"]
    for tt, depth in (("BLACKANDWHITE", 1), ("GRAYSCALE", 1), ("RGB", 3), ("BLACKANDWHITE_ALPHA", 2),
                      ("GRAYSCALE_ALPHA", 2), ("RGB_ALPHA", 4)):
        maxval = 1 if tt.startswith("BLACK") else 255
        seeds.append(b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (depth, maxval, tt.encode()) +
                     bytes((i * 37) % (maxval + 1) for i in range(6 * depth)))
    return seeds


# ---------------------------------------------------------------- mutations

def fix_png_crcs(data):
    out = bytearray(data[:8])
    at = 8
    while at + 12 <= len(data):
        n = struct.unpack(">I", data[at:at + 4])[0]
        if at + 12 + n > len(data):
            out += data[at:]
            return bytes(out)
        body = data[at + 4:at + 8 + n]
        out += data[at:at + 8 + n] + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
        at += 12 + n
    out += data[at:]
    return bytes(out)


def mutate(rng, seed, seeds):
    data = bytearray(seed)
    for _ in range(rng.choice((1, 1, 1, 2, 3, 5))):
        if not data:
            data = bytearray(rng.choice(seeds))
        op = rng.randrange(10)
        at = rng.randrange(len(data))
        if op == 0:  # bit flips
            for _ in range(rng.randint(1, 8)):
                i = rng.randrange(len(data))
                data[i] ^= 1 << rng.randrange(8)
        elif op == 1:  # bytes set
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.choice((0, 0xFF, 0x7F, 0x80, 0x01, rng.randrange(256)))
        elif op == 2:  # an interesting number, big- or little-endian, 16 or 32 bits
            v = rng.choice(INTERESTING)
            width = rng.choice((2, 4))
            word = (v & 0xFFFF if width == 2 else v & 0xFFFFFFFF).to_bytes(width, rng.choice(("big", "little")))
            data[at:at + width] = word
        elif op == 3 and len(data) > 1:  # cut
            del data[rng.randrange(1, len(data)):]
        elif op == 4:  # insert
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        elif op == 5 and len(data) > 2:  # delete a span
            del data[at:at + rng.randint(1, max(1, len(data) // 8))]
        elif op == 6 and len(data) > 8:  # repeat a span
            n = rng.randint(1, min(4096, len(data) - at))
            data[at:at] = data[at:at + n] * rng.randint(1, 4)
        elif op == 7:  # splice the tail of another seed
            other = rng.choice(seeds)
            data[at:] = other[rng.randrange(len(other)):]
        elif op == 8 and data[:4] == b"\x59\xa6\x6a\x95" and len(data) >= 32:  # a Sun Raster header field
            field = rng.randrange(1, 8)
            data[4 * field:4 * field + 4] = struct.pack(">I", rng.choice(INTERESTING + [rng.randrange(1 << 32)]))
        else:  # a run of one byte (escape codes, zeros)
            data[at:at + rng.randint(1, 300)] = bytes([rng.choice((0x80, 0, 0xFF))]) * rng.randint(1, 300)
    if data[:8] == b"\x89PNG\r\n\x1a\n" and rng.random() < 0.7:
        data = bytearray(fix_png_crcs(bytes(data)))
    return bytes(data)


# ---------------------------------------------------------------- runs

def commands(rng, kind, src, out_dir):
    limit = ["--max-pixels", "4194304"]
    if kind == "ras":
        out = os.path.join(out_dir, "o." + rng.choice(("png", "pnm", "pam", "jpg", "tif", "pbm", "pgm")))
        extra = [o for o, p in (("--partial", 0.3), ("--alpha", 0.3), ("-q", 0.5)) if rng.random() < p]
        return [("info", ["info", src]), ("info -v", ["info", "--verbose", "--json", src]),
                ("check", ["check", "--json", src]),
                ("decode", ["decode"] + limit + extra + [src, out])]
    out = os.path.join(out_dir, "o.ras")
    opts = limit + [o for o, p in (("--rle", 0.5), ("--exact", 0.2), ("-q", 0.5)) if rng.random() < p]
    if rng.random() < 0.5:
        opts += ["--depth", rng.choice(("1", "4", "8", "24", "32"))]
    return [("encode", ["encode"] + opts + [src, out])]


def run_one(args, argv, out_dir, env):
    t0 = time.monotonic()
    try:
        p = subprocess.run([args.rasconv] + argv, capture_output=True, timeout=args.timeout, env=env,
                           stdin=subprocess.DEVNULL)
        rc, err = p.returncode, p.stderr
    except subprocess.TimeoutExpired as e:
        rc, err = None, (e.stderr or b"")
    elapsed = time.monotonic() - t0
    left = [f for f in os.listdir(out_dir) if ".rasconv-" in f]
    for f in os.listdir(out_dir):
        os.unlink(os.path.join(out_dir, f))
    return rc, err, elapsed, left


def queue_failed(counts):
    return counts["worker failed"] > 0


def worker(args, wid, seeds, deadline, queue):
    rng = random.Random(args.seed * 1000 + wid)
    d = tempfile.mkdtemp(prefix="rasmut%d_" % wid)
    out_dir = os.path.join(d, "out")
    os.mkdir(out_dir)
    env = dict(os.environ, OMP_NUM_THREADS="1",
               ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
               LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % args.lsan_supp)
    counts = collections.Counter()
    slowest = 0.0
    n = 0
    try:
        while time.time() < deadline and not queue_failed(counts):
            data = mutate(rng, rng.choice(seeds), seeds)
            kind = kind_of(data)
            ext = {"ras": "ras", "png": "png", "tiff": "tif", "jpeg": "jpg", "pnm": "pnm"}.get(kind, "bin")
            src = os.path.join(d, "in." + ext)
            with open(src, "wb") as f:
                f.write(data)
            counts["inputs", kind] += 1
            for label, argv in commands(rng, kind, src, out_dir):
                rc, err, elapsed, left = run_one(args, argv, out_dir, env)
                slowest = max(slowest, elapsed)
                counts["runs", kind, label] += 1
                verdict = None
                if rc is None:
                    verdict = "hang"
                elif any(w in err for w in SANITIZER_WORDS):
                    verdict = "sanitizer"
                elif rc < 0 or rc > 2:
                    verdict = "crash"
                elif left:
                    verdict = "temporary left"
                if verdict:
                    counts["finding", kind, verdict] += 1
                    n += 1
                    name = "%s-%s-%d-%d.%s" % (verdict.replace(" ", "_"), kind, wid, n, ext)
                    with open(os.path.join(args.keep, name), "wb") as f:
                        f.write(data)
                    with open(os.path.join(args.keep, name + ".txt"), "wb") as f:
                        f.write(b"rasconv " + " ".join(argv).encode() + b"\nrc %r\n" % rc + err[-20000:])
                else:
                    counts["rc", kind, rc] += 1
    except Exception as e:  # the worker's own fault: said, and its figures kept
        counts["worker failed"] += 1
        print("trial: worker %d: %r" % (wid, e), file=sys.stderr)
    finally:
        shutil.rmtree(d, ignore_errors=True)
        queue.put((counts, slowest))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True, help="the rasconv under trial (a sanitizer build is best)")
    ap.add_argument("--plain", help="a rasconv that writes the seeds (default: --rasconv)")
    ap.add_argument("--samples", required=True)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=30)
    ap.add_argument("--keep", default="mutation-findings")
    args = ap.parse_args()
    args.plain = args.plain or args.rasconv
    # A private copy, so that a rebuild during the trial does not pull the binary from under it.
    frozen = tempfile.mkdtemp(prefix="rasmut_bin_")
    shutil.copy2(args.rasconv, os.path.join(frozen, "rasconv"))
    args.rasconv = os.path.join(frozen, "rasconv")
    args.lsan_supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lsan.supp")
    os.makedirs(args.keep, exist_ok=True)
    seeds_dir = tempfile.mkdtemp(prefix="rasmut_seeds_")
    try:
        seeds = make_seeds(args, seeds_dir)
    finally:
        shutil.rmtree(seeds_dir, ignore_errors=True)
    by_kind = collections.Counter(kind_of(s) for s in seeds)
    print("trial: %d seeds (%s), %d workers for %d s, seed %d" % (
        len(seeds), ", ".join("%s %d" % kv for kv in sorted(by_kind.items())), args.jobs, args.seconds, args.seed),
        file=sys.stderr)
    deadline = time.time() + args.seconds
    queue = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(args, w, seeds, deadline, queue)) for w in range(args.jobs)]
    for p in procs:
        p.start()
    total = collections.Counter()
    slowest = 0.0
    for _ in procs:
        c, s = queue.get()
        total.update(c)
        slowest = max(slowest, s)
    for p in procs:
        p.join()
    kinds = sorted({k[1] for k in total if k[0] == "inputs"})
    print("| reader | inputs | runs (command: count) | exit 0 / 1 / 2 | crashes | hangs | sanitizer reports | temporaries left |")
    print("|---|---:|---|---|---:|---:|---:|---:|")
    for kind in kinds:
        runs = {k[2]: v for k, v in total.items() if k[0] == "runs" and k[1] == kind}
        rcs = [total["rc", kind, r] for r in (0, 1, 2)]
        print("| %s | %d | %s | %s | %d | %d | %d | %d |" % (
            kind, total["inputs", kind], ", ".join("%s: %d" % kv for kv in sorted(runs.items())),
            " / ".join(map(str, rcs)), total["finding", kind, "crash"], total["finding", kind, "hang"],
            total["finding", kind, "sanitizer"], total["finding", kind, "temporary left"]))
    inputs = sum(v for k, v in total.items() if k[0] == "inputs")
    runs = sum(v for k, v in total.items() if k[0] == "runs")
    findings = sum(v for k, v in total.items() if k[0] == "finding")
    print("\n%d inputs, %d runs, %d findings (kept in %s); slowest run %.1f s" % (inputs, runs, findings, args.keep,
                                                                                  slowest))
    if total["worker failed"]:
        print("%d workers failed (see above): the figures are partial" % total["worker failed"])
    shutil.rmtree(frozen, ignore_errors=True)
    return 1 if findings or total["worker failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
