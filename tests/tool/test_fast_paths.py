#!/usr/bin/python3
"""rasconv's table and index paths against what the files say, byte for byte.

  test_fast_paths.py --rasconv PATH --group pnm_tables|index_inputs|png_level|png_threads

pnm_tables:   palette, gray-map and 1-bit rows written as PPM, PGM and PAM through
              the per-byte tables, checked against samples worked out here from
              the file's own bytes (odd widths, every depth, every map kind).
index_inputs: PBM files and palette or low-depth gray PNGs are encoded from their
              indices; each must give the very bytes the same image gives from
              samples (a PGM or PPM of it), at every depth, plain and run-length.
png_level:    --png-level is taken (0 to 9), refused otherwise, changes the file
              and never the pixels.
png_threads:  every kind of PNG rasconv writes (1-bit, 4- and 8-bit palette, gray,
              RGB, RGBA), odd widths, one row, one column, image data ending just
              past a piece of the coder, at 1, 2, 3, 8 and 16 threads: the same
              bytes at every count, accepted by pngcheck, one zlib stream that
              zlib inflates to the filtered rows, and the image's pixels as
              Pillow and libspng (rasconv's own reader) read them.
"""
import argparse
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

ARGS = None
FAILURES = []
CHECKS = [0]


def check(cond, what):
    CHECKS[0] += 1
    if not cond:
        FAILURES.append(what)
    return cond


def rasconv(*args, expect_ok=True):
    p = subprocess.run([ARGS.rasconv] + [str(a) for a in args], capture_output=True)
    if expect_ok and p.returncode != 0:
        FAILURES.append("rasconv %s exited %d: %s" % (" ".join(map(str, args)), p.returncode,
                                                     p.stderr.decode(errors="replace").strip()))
    return p


# ------------------------------------------------------------------ files

def ras_file(width, depth, rows, cmap=None):
    """A plain Sun Raster file; rows are unpadded bytes, padded here to even."""
    row_len = (width * depth + 7) // 8
    pad = row_len % 2
    data = b"".join(r + b"\0" * pad for r in rows)
    maplen = 0 if cmap is None else 3 * len(cmap)
    head = struct.pack(">8I", 0x59A66A95, width, len(rows), depth, len(data), 1, 1 if cmap else 0, maplen)
    if cmap:
        head += bytes(e[0] for e in cmap) + bytes(e[1] for e in cmap) + bytes(e[2] for e in cmap)
    return head + data


def png_file(width, height, ctype, bits, rows, plte=None):
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bits, ctype, 0, 0, 0))
    if plte is not None:
        out += chunk(b"PLTE", bytes(c for e in plte for c in e))
    return out + chunk(b"IDAT", zlib.compress(b"".join(b"\0" + r for r in rows))) + chunk(b"IEND", b"")


def pack(indices, bits, rnd=None):
    """Indices packed most significant first; the bits past the last index are
    random when rnd is given (files may hold anything there)."""
    out = bytearray()
    acc = n = 0
    for v in indices:
        acc = acc << bits | v
        n += bits
        if n == 8:
            out.append(acc)
            acc = n = 0
    if n:
        out.append(acc << (8 - n) | (rnd.randrange(1 << (8 - n)) if rnd else 0))
    return bytes(out)


def pnm(magic, width, height, payload, maxval=True):
    return b"%s\n%d %d\n%s" % (magic, width, height, b"255\n" if maxval else b"") + payload


def pnm_payload(data):
    """Pixel bytes of a binary PNM (its header skipped)."""
    fields, i = [], 2
    need = 2 if data[:2] == b"P4" else 3
    if data[:2] == b"P7":
        end = data.index(b"ENDHDR\n") + 7
        return data[end:]
    while len(fields) < need:
        while data[i:i + 1].isspace():
            i += 1
        j = i
        while data[j:j + 1].isdigit():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    return data[i + 1:]


WIDTHS = [1, 2, 3, 7, 8, 9, 13, 17, 301]


# ------------------------------------------------------------------ pnm_tables

def group_pnm_tables(work):
    rnd = random.Random(11)
    path = os.path.join(work, "t.ras")
    for width in WIDTHS:
        height = 3
        for depth in (1, 4, 8):
            n = 1 << depth
            color = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(n)]
            gray_levels = [rnd.randrange(256) for _ in range(n)]
            if depth == 8:
                gray_levels[0], gray_levels[1] = 3, 3  # not the ramp, so not copied
            cases = [("color", color, "ppm"), ("color", color, "pam"), ("gray", [(g, g, g) for g in gray_levels], "pgm"),
                     ("gray", [(g, g, g) for g in gray_levels], "ppm")]
            if depth == 1:
                cases += [("bilevel", [(255, 255, 255), (0, 0, 0)], f) for f in ("pbm", "pgm", "ppm", "pam")]
                cases += [("inverted", [(0, 0, 0), (255, 255, 255)], f) for f in ("pbm", "pgm", "ppm", "pam")]
            if depth == 8:
                cases += [("ramp", [(i, i, i) for i in range(256)], f) for f in ("pgm", "ppm", "pam")]
            for kind, cmap, fmt in cases:
                idx = [[rnd.randrange(n) for _ in range(width)] for _ in range(height)]
                with open(path, "wb") as f:
                    f.write(ras_file(width, depth, [pack(r, depth, rnd) for r in idx], cmap))
                p = rasconv("decode", "-q", "--format", fmt, path, "-")
                what = "%s %d-bit width %d as %s" % (kind, depth, width, fmt)
                if p.returncode != 0:
                    continue
                got = pnm_payload(p.stdout)
                if fmt == "pbm" and width % 8:
                    # The bits past the width are the file's own; only the pixels are compared.
                    stride = (width + 7) // 8
                    keep = 0xFF00 >> (width % 8) & 0xFF
                    got = bytes(b & keep if i % stride == stride - 1 else b for i, b in enumerate(got))
                if kind in ("bilevel", "inverted"):
                    black = [[cmap[v] == (0, 0, 0) for v in r] for r in idx]
                    if fmt == "pbm":
                        want = b"".join(pack([int(b) for b in r], 1) for r in black)
                    elif fmt == "pam":  # BLACKANDWHITE: 1 is white
                        want = bytes(0 if b else 1 for r in black for b in r)
                    else:
                        want = bytes(c for r in black for b in r for c in ((0,) if b else (255,)) * (3 if fmt == "ppm" else 1))
                elif fmt == "pgm" or (kind == "ramp" and fmt == "pam"):
                    want = bytes(cmap[v][0] for r in idx for v in r)
                else:
                    want = bytes(c for r in idx for v in r for c in cmap[v])
                check(got == want, "%s: the samples differ from the map's" % what)


# ------------------------------------------------------------------ index_inputs

DEPTHS = [None, 1, 4, 8, 24, 32]


def same_encodes(work, fast, slow, what):
    """fast (indices) and slow (samples) must give the same bytes at every depth."""
    a, b = os.path.join(work, "fast"), os.path.join(work, "slow")
    with open(a, "wb") as f:
        f.write(fast)
    with open(b, "wb") as f:
        f.write(slow)
    for depth in DEPTHS:
        for rle in ([], ["--rle"]):
            opts = (["--depth", depth] if depth else []) + rle
            pa = rasconv("encode", "-q", *opts, a, "-", expect_ok=False)
            pb = rasconv("encode", "-q", *opts, b, "-", expect_ok=False)
            label = "%s, depth %s%s" % (what, depth or "default", " rle" if rle else "")
            if check(pa.returncode == pb.returncode == 0, "%s: exit %d and %d (%s)" % (
                    label, pa.returncode, pb.returncode, (pa.stderr + pb.stderr).decode(errors="replace").strip())):
                check(pa.stdout == pb.stdout, "%s: the file differs from the one made from samples" % label)


def group_index_inputs(work):
    rnd = random.Random(5)
    for width in WIDTHS:
        height = 4
        # PBM: 1 is black; the bits past the width are junk, as files may have them.
        for kind in ("mixed", "black", "white"):
            bits = [[(rnd.random() < 0.5) if kind == "mixed" else kind == "black" for _ in range(width)]
                    for _ in range(height)]
            fast = pnm(b"P4", width, height, b"".join(pack([int(b) for b in r], 1, rnd) for r in bits), False)
            slow = pnm(b"P5", width, height, bytes(0 if b else 255 for r in bits for b in r))
            same_encodes(work, fast, slow, "PBM %s, width %d" % (kind, width))
        # Palette PNGs of every bit depth; gray PNGs under 8 bits.
        for bits in (1, 2, 4, 8):
            n = 1 << bits
            palettes = {
                "full": [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(n)],
                "three": [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(min(n, 3))],
                "black and white": [(255, 255, 255), (0, 0, 0)],
                "repeated": [(10, 20, 30)] * n,
            }
            for name, plte in palettes.items():
                idx = [[rnd.randrange(len(plte)) for _ in range(width)] for _ in range(height)]
                fast = png_file(width, height, 3, bits, [pack(r, bits, rnd) for r in idx], plte)
                slow = pnm(b"P6", width, height, bytes(c for r in idx for v in r for c in plte[v]))
                same_encodes(work, fast, slow, "%d-bit palette PNG (%s), width %d" % (bits, name, width))
            if bits < 8:
                idx = [[rnd.randrange(n) for _ in range(width)] for _ in range(height)]
                fast = png_file(width, height, 0, bits, [pack(r, bits, rnd) for r in idx])
                slow = pnm(b"P5", width, height, bytes(v * 255 // (n - 1) for r in idx for v in r))
                same_encodes(work, fast, slow, "%d-bit gray PNG, width %d" % (bits, width))
    # An index past the palette reads as black, as the samples' path has it.
    plte = [(1, 2, 3), (4, 5, 6)]
    idx = [[0, 1, 5, 1, 0], [1, 1, 0, 7, 0]]
    fast = png_file(5, 2, 3, 8, [bytes(r) for r in idx], plte)
    slow = pnm(b"P6", 5, 2, bytes(c for r in idx for v in r for c in (plte[v] if v < 2 else (0, 0, 0))))
    same_encodes(work, fast, slow, "palette PNG with an index past its palette")


# ------------------------------------------------------------------ png_level

def group_png_level(work):
    from PIL import Image
    # A noisy gradient (as photos are) and a 16-color drawing, 24-bit and 8-bit palette files.
    rnd = random.Random(3)
    w, h = 256, 128
    photo = bytes(min(255, max(0, (x + y) // 2 + rnd.randrange(-12, 13))) for y in range(h) for x in range(w)
                  for _ in range(3))
    rows24 = [photo[3 * w * y:3 * w * (y + 1)] for y in range(h)]
    plte = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(16)]
    drawing = [bytes(((x // 16) ^ (y // 8)) & 15 for x in range(w)) for y in range(h)]
    files = {"photo": ras_file(w, 24, rows24), "drawing": ras_file(w, 8, drawing, plte)}
    for name, data in files.items():
        src = os.path.join(work, name + ".ras")
        with open(src, "wb") as f:
            f.write(data)
        p = rasconv("decode", "-q", "--format", "ppm", src, "-")
        want = pnm_payload(p.stdout)
        sizes = {}
        for opt in ([], ["--png-level", "0"], ["--png-level", "9"], ["--png-level=5"]):
            out = os.path.join(work, "%s%s.png" % (name, "".join(opt)))
            if rasconv("decode", "-q", *opt, src, out).returncode != 0:
                continue
            sizes[" ".join(opt)] = os.path.getsize(out)
            got = Image.open(out).convert("RGB").tobytes()
            check(got == want, "%s with %r: the PNG's pixels are not the image's" % (name, opt))
        if len(sizes) == 4:
            check(sizes["--png-level 0"] > sizes[""], "%s: --png-level 0 (stored) is not larger than the default (%r)"
                  % (name, sizes))
            check(sizes["--png-level 9"] < sizes[""], "%s: --png-level 9 is not smaller than the default (%r)"
                  % (name, sizes))
    src = os.path.join(work, "photo.ras")
    for bad in (["--png-level", "10"], ["--png-level", "x"], ["--png-level=-1"], ["--png-level"]):
        p = rasconv("decode", "-q", *bad, src, os.path.join(work, "bad.png"), expect_ok=False)
        check(p.returncode == 2 and b"--png-level" in p.stderr, "%r: exit %d, %r (want a usage error)"
              % (bad, p.returncode, p.stderr[:100]))
        check(not os.path.exists(os.path.join(work, "bad.png")), "%r left a file" % bad)


# ------------------------------------------------------------------ png_threads

def png_chunks(data):
    """(type, payload) of each chunk of a PNG."""
    at, out = 8, []
    while at + 12 <= len(data):
        n = struct.unpack(">I", data[at:at + 4])[0]
        out.append((data[at + 4:at + 8], data[at + 8:at + 8 + n]))
        at += 12 + n
    return out


def group_png_threads(work):
    from PIL import Image
    rnd = random.Random(18)
    check(shutil.which("pngcheck") is not None, "pngcheck is not installed (scripts/install-deps.sh)")

    def noisy(n, rough):
        # A drawing with noise: runs, repeats and changes, for the filters and matches.
        out, v = bytearray(), 0
        for i in range(n):
            if rnd.randrange(rough) == 0:
                v = rnd.randrange(256)
            out.append(v)
        return bytes(out)

    ramp = [(i, i, i) for i in range(256)]
    colors = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(256)]
    # name, width, height, depth, map, extra options, PNG bit depth and color type, PNM format for the pixels
    shapes = []
    for w, h in ((1, 1), (7, 5), (301, 3), (1, 40), (33, 1)):
        shapes += [("1-bit %dx%d" % (w, h), w, h, 1, None, [], (1, 0), "pgm"),
                   ("4-bit palette %dx%d" % (w, h), w, h, 4, colors[:16], [], (4, 3), "ppm"),
                   ("8-bit palette %dx%d" % (w, h), w, h, 8, colors, [], (8, 3), "ppm"),
                   ("gray %dx%d" % (w, h), w, h, 8, ramp, [], (8, 0), "pgm"),
                   ("RGB %dx%d" % (w, h), w, h, 24, None, [], (8, 2), "ppm"),
                   ("RGBA %dx%d" % (w, h), w, h, 32, None, ["--alpha"], (8, 6), "pam")]
    # Image data just past the coder's pieces of 1 MiB: 350 rows of 1 + 3003
    # bytes, 257 rows of 1 + 4095.
    shapes += [("RGB past a piece", 1001, 350, 24, None, [], (8, 2), "ppm"),
               ("gray one row past a piece", 4095, 257, 8, ramp, [], (8, 0), "pgm")]
    for name, w, h, depth, cmap, opts, (bits, ctype), fmt in shapes:
        row_len = (w * depth + 7) // 8
        rows = [noisy(row_len, 9) for _ in range(h)]
        if depth < 8 and (w * depth) % 8:
            keep = 0xFF << (8 - (w * depth) % 8) & 0xFF
            rows = [r[:-1] + bytes([r[-1] & keep]) for r in rows]
        src = os.path.join(work, "t.ras")
        with open(src, "wb") as f:
            f.write(ras_file(w, depth, rows, cmap))
        p = rasconv("decode", "-q", *opts, "--format", fmt, src, "-")
        if p.returncode != 0:
            continue
        want = pnm_payload(p.stdout)
        first = None
        for threads in (1, 2, 3, 8, 16):
            out = os.path.join(work, "t%d.png" % threads)
            if rasconv("decode", "-q", *opts, "--threads", threads, src, out).returncode != 0:
                continue
            with open(out, "rb") as f:
                data = f.read()
            if first is not None:
                check(data == first, "%s: %d threads wrote other bytes than 1" % (name, threads))
                continue
            first = data
            what = "%s (%d threads)" % (name, threads)
            chunks = png_chunks(data)
            ihdr = chunks[0][1]
            check((ihdr[8], ihdr[9]) == (bits, ctype), "%s: depth and color type %r" % (what, (ihdr[8], ihdr[9])))
            pc = subprocess.run(["pngcheck", "-q", out], capture_output=True)
            check(pc.returncode == 0, "%s: pngcheck: %s" % (what, pc.stdout.decode(errors="replace").strip()))
            # One zlib stream across the IDAT chunks, ending where they do.
            z = zlib.decompressobj()
            raw = z.decompress(b"".join(d for t, d in chunks if t == b"IDAT"))
            stride = (w * bits * {0: 1, 2: 3, 3: 1, 6: 4}[ctype] + 7) // 8
            check(z.eof and not z.unused_data and len(raw) == h * (1 + stride),
                  "%s: the image data is not one zlib stream of the rows (%d bytes)" % (what, len(raw)))
            check(all(raw[y * (1 + stride)] <= 4 for y in range(h)), "%s: a row's filter is not 0 to 4" % what)
            im = Image.open(out)
            mode = {"pgm": "L", "ppm": "RGB", "pam": "RGBA"}[fmt]
            check(im.convert(mode).tobytes() == want, "%s: Pillow reads other pixels" % what)
            # libspng, through rasconv's PNG reader: back to Sun Raster and out as PNM.
            back = os.path.join(work, "back.ras")
            if rasconv("encode", "-q", "--depth", {1: 1, 4: 8, 8: 8, 24: 24, 32: 32}[depth], out, back).returncode == 0:
                p = rasconv("decode", "-q", *opts, "--format", fmt, back, "-")
                check(pnm_payload(p.stdout) == want, "%s: libspng reads other pixels" % what)
    # --threads is a whole number from 1 to 1024, and warned of for other formats.
    src = os.path.join(work, "t.ras")
    for bad in ("0", "+3", " 3", "3x", "1025", "99999999999999999999", ""):
        p = rasconv("decode", "-q", "--threads", bad, src, os.path.join(work, "bad.png"), expect_ok=False)
        check(p.returncode == 2 and b"--threads" in p.stderr, "--threads %r: exit %d, %r (want a usage error)"
              % (bad, p.returncode, p.stderr[:100]))
        check(not os.path.exists(os.path.join(work, "bad.png")), "--threads %r left a file" % bad)
    p = rasconv("decode", "--threads", "2", src, os.path.join(work, "t.ppm"))
    check(b"--threads applies to PNG output only" in p.stderr, "--threads for a PPM: %r" % p.stderr[:200])
    # Under -j each worker codes its PNG on its share of the processors
    # (threads started after the fork): the same bytes as one thread.
    srcs = []
    for k in range(3):
        srcs.append(os.path.join(work, "j%d.ras" % k))
        with open(srcs[-1], "wb") as f:
            f.write(ras_file(1001, 24, [noisy(3003, 5) for _ in range(120 + 100 * k)]))
    outdir = os.path.join(work, "jobs")
    rasconv("decode", "-q", "-j", "3", *srcs, "--out-dir", outdir)
    for src in srcs:
        one = os.path.join(work, "one.png")
        rasconv("decode", "-q", "--threads", "1", src, one)
        with open(one, "rb") as a, open(os.path.join(outdir, os.path.basename(src)[:-4] + ".png"), "rb") as b:
            check(a.read() == b.read(), "%s: -j 3 wrote other bytes than --threads 1" % src)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--group", required=True, choices=["pnm_tables", "index_inputs", "png_level", "png_threads"])
    ARGS = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        globals()["group_" + ARGS.group](work)
    for f in FAILURES:
        print("FAIL: " + f)
    print("%d checks, %d failures" % (CHECKS[0], len(FAILURES)))
    return 1 if FAILURES or CHECKS[0] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
