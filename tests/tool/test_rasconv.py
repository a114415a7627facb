#!/usr/bin/python3
"""rasconv end to end: round trips, files of other writers, our files in other
readers, and bad input. Run by CTest, one group per test:

  test_rasconv.py --rasconv PATH --samples PATH --group roundtrip|peer_files|peer_readers|errors
                                                       |files|bounds|parsers|cli

The groups files, bounds, parsers and cli (the user's files, hostile input,
the formats' rules, the command line) are in safety_groups.py.
"""
import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageStat

ARGS = None
FAILURES = []
CHECKS = [0]
SKIPS = []


def check(cond, what):
    CHECKS[0] += 1
    if not cond:
        FAILURES.append(what)
    return cond


def run(args, stdin=None, expect_ok=True):
    p = subprocess.run(args, input=stdin, capture_output=True)
    if expect_ok and p.returncode != 0:
        FAILURES.append("%s exited %d: %s" % (" ".join(map(str, args)), p.returncode,
                                              p.stderr.decode(errors="replace").strip()))
    return p


def rasconv(*args, stdin=None, expect_ok=True):
    return run([ARGS.rasconv] + list(args), stdin=stdin, expect_ok=expect_ok)


def pixels(source, mode="RGB"):
    """(size, bytes) of an image file or of encoded bytes."""
    im = Image.open(io.BytesIO(source) if isinstance(source, bytes) else source)
    im.load()
    return im.size, im.convert(mode).tobytes()


def differing(a, b, channels=3):
    """Count of pixels that differ between two (size, bytes) pairs; -1 for another size."""
    if a[0] != b[0]:
        return -1
    x, y = a[1], b[1]
    if x == y:
        return 0
    return sum(1 for i in range(0, len(x), channels) if x[i:i + channels] != y[i:i + channels])


def mean_error(path_a, path_b):
    a = Image.open(path_a).convert("RGB")
    b = Image.open(path_b).convert("RGB")
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3


def info(path):
    p = rasconv("info", "--json", path)
    try:
        return json.loads(p.stdout)[0]
    except (ValueError, IndexError):
        FAILURES.append("info --json %s gave %r" % (path, p.stdout[:200]))
        return {}


def row_length(width, depth):
    return {1: (width + 7) // 8, 4: (width + 1) // 2, 8: width, 24: 3 * width, 32: 4 * width}[depth]


def make_samples(work):
    """Odd-sized samples (rows padded at every depth but 1) and an even-width set."""
    odd = os.path.join(work, "odd")
    even = os.path.join(work, "even")
    run([ARGS.samples, odd, "--pnm"])
    run([ARGS.samples, even, "--size", "300x200", "--only", "photo,drawing,bilevel,colors16,alpha"])
    return odd, even


SAMPLES = ["photo", "drawing", "bilevel", "colors16", "palette", "gray", "alpha"]
DEPTHS = [1, 4, 8, 24, 32]


def color_count(path):
    """Colors of an image, or 257 for more than 256."""
    colors = Image.open(path).convert("RGB").getcolors(256)
    return 257 if colors is None else len(colors)


# ---------------------------------------------------------------- round trips

def group_roundtrip(work):
    odd, even = make_samples(work)
    out = os.path.join(work, "out")
    os.mkdir(out)

    # The default depth loses nothing and is the smallest that fits.
    expected_default = {"photo": 24, "drawing": 8, "bilevel": 1, "colors16": 8, "palette": 8, "gray": 8, "alpha": 32}
    for name, depth in expected_default.items():
        ras = os.path.join(out, name + ".default.ras")
        rasconv("encode", os.path.join(odd, name + ".png"), ras)
        got = info(ras).get("depth")
        check(got == depth, "default depth of %s is %s, not %d" % (name, got, depth))

    lossy_limit = {1: 90.0, 4: 24.0, 8: 8.0}
    for folder in (odd, even):
        for name in SAMPLES:
            png = os.path.join(folder, name + ".png")
            if not os.path.exists(png):
                continue
            source = pixels(png)
            colors = color_count(png)
            for depth in DEPTHS:
                lossless = depth >= 24 or colors <= (1 << depth)
                decoded = {}
                for rle in (False, True):
                    tag = "%s/%s.%d%s" % (os.path.basename(folder), name, depth, ".rle" if rle else "")
                    ras = os.path.join(out, tag.replace("/", "_") + ".ras")
                    back = ras + ".png"
                    rasconv("encode", "-q", "--depth", str(depth), *(["--rle"] if rle else []), png, ras)
                    i = info(ras)
                    check(i.get("depth") == depth and i.get("format") == (288 if rle else 55)
                          and (i.get("width"), i.get("height")) == source[0],
                          "%s: info says %s" % (tag, i))
                    rasconv("decode", ras, back)
                    got = pixels(back)
                    decoded[rle] = got
                    if lossless:
                        d = differing(got, source)
                        check(d == 0, "%s: %d pixels differ from the source" % (tag, d))
                    else:
                        n = color_count(back)
                        check(n <= (1 << depth), "%s: %d colors in a %d-bit file" % (tag, n, depth))
                        err = mean_error(back, png)
                        check(err < lossy_limit[depth], "%s: quantized mean error %.1f" % (tag, err))
                check(decoded[False] == decoded[True], "%s.%d: plain and run-length decode differently" % (name, depth))

    # Alpha: kept at 32 bits (pad byte) and read back with --alpha; 255 when the image has none.
    for folder in (odd, even):
        png = os.path.join(folder, "alpha.png")
        for rle in ([], ["--rle"]):
            ras = os.path.join(out, "alpha32%s.ras" % len(rle))
            rasconv("encode", "--depth", "32", *rle, png, ras)
            rasconv("decode", "--alpha", ras, ras + ".png")
            check(differing(pixels(ras + ".png", "RGBA"), pixels(png, "RGBA"), 4) == 0, "%s %s: alpha lost" % (png, rle))
    ras = os.path.join(out, "photo32.ras")
    rasconv("encode", "--depth", "32", os.path.join(odd, "photo.png"), ras)
    rasconv("decode", "--alpha", ras, ras + ".png")
    a = Image.open(ras + ".png")
    check(a.mode == "RGBA" and a.getextrema()[3] == (255, 255), "opaque image at 32 bits: pad byte not 255")

    # What decode writes: 1-bit stays 1-bit, gray stays gray, palettes stay palettes.
    kinds = [("bilevel", 1, "1"), ("gray", 8, "L"), ("drawing", 8, "P"), ("drawing", 4, "P"), ("photo", 24, "RGB"),
             ("alpha", 32, "RGB")]
    for name, depth, mode in kinds:
        ras = os.path.join(out, "kind_%s%d.ras" % (name, depth))
        rasconv("encode", "--depth", str(depth), os.path.join(odd, name + ".png"), ras)
        rasconv("decode", ras, ras + ".png")
        got = Image.open(ras + ".png").mode
        check(got == mode, "%s at %d bits decodes to PNG mode %s, not %s" % (name, depth, got, mode))
    stdout_kinds = [("bilevel", 1, b"P4"), ("gray", 8, b"P5"), ("drawing", 8, b"P6"), ("photo", 24, b"P6")]
    for name, depth, magic in stdout_kinds:
        ras = os.path.join(out, "kind_%s%d.ras" % (name, depth))
        rasconv("encode", "--depth", str(depth), os.path.join(odd, name + ".png"), ras)
        p = rasconv("decode", ras, "-")
        check(p.stdout[:2] == magic, "%s to standard output starts %r, not %r" % (name, p.stdout[:2], magic))
        check(differing(pixels(p.stdout), pixels(os.path.join(odd, name + ".png"))) == 0, "%s via stdout differs" % name)
    for fmt, magic in (("pgm", b"P5"), ("ppm", b"P6"), ("pam", b"P7")):
        p = rasconv("decode", "--format", fmt, os.path.join(out, "kind_gray8.ras"), "-")
        check(p.stdout[:2] == magic, "--format %s gave %r" % (fmt, p.stdout[:2]))

    # PNM inputs, standard input and output.
    for name, ext in (("photo", "ppm"), ("gray", "pgm"), ("bilevel", "pbm"), ("alpha", "pam"), ("drawing", "ppm")):
        src = os.path.join(odd, "%s.%s" % (name, ext))
        ras = os.path.join(out, "pnm_%s.ras" % name)
        rasconv("encode", src, ras)
        rasconv("decode", "--alpha", ras, ras + ".png")
        mode = "RGBA" if name == "alpha" else "RGB"
        check(differing(pixels(ras + ".png", mode), pixels(os.path.join(odd, name + ".png"), mode), len(mode)) == 0,
              "%s.%s -> ras -> png differs" % (name, ext))
    with open(os.path.join(odd, "drawing.png"), "rb") as f:
        data = f.read()
    ras_bytes = rasconv("encode", "--rle", "-", "-", stdin=data).stdout
    check(ras_bytes[:4] == b"\x59\xa6\x6a\x95", "encode - - wrote no Sun Raster file")
    pnm = rasconv("decode", "-", "-", stdin=ras_bytes).stdout
    check(differing(pixels(pnm), pixels(os.path.join(odd, "drawing.png"))) == 0, "stdin/stdout round trip differs")

    # Batches with --out-dir.
    rasdir = os.path.join(work, "batch_ras")
    pngdir = os.path.join(work, "batch_png")
    inputs = [os.path.join(odd, n + ".png") for n in SAMPLES]
    rasconv("encode", "--rle", *inputs, "--out-dir", rasdir)
    rasconv("decode", *[os.path.join(rasdir, n + ".ras") for n in SAMPLES], "--out-dir", pngdir)
    for n in SAMPLES:
        got = os.path.join(pngdir, n + ".png")
        check(os.path.exists(got) and differing(pixels(got), pixels(os.path.join(odd, n + ".png"))) == 0,
              "batch %s differs" % n)

    # --exact refuses to lose anything.
    for name, depth, why in (("photo", 8, "colors"), ("palette", 4, "colors"), ("alpha", 24, "alpha")):
        dest = os.path.join(out, "exact_%s.ras" % name)
        p = rasconv("encode", "--exact", "--depth", str(depth), os.path.join(odd, name + ".png"), dest, expect_ok=False)
        check(p.returncode != 0 and why in p.stderr.decode() and not os.path.exists(dest),
              "--exact %s at %d: rc %d, %r" % (name, depth, p.returncode, p.stderr))


# ---------------------------------------------------------------- files of other writers

# Writers whose files do not hold the source's pixels, named.
WRITER_FAULTS = {
    ("pnmtorast", "bilevel"): "writes the last, partial byte of each 1-bit row as 0",
}

def group_peer_files(work):
    odd, _ = make_samples(work)
    out = os.path.join(work, "peer")
    os.mkdir(out)
    writers = []
    # (label, sample, command builder)
    for name, ext in (("photo", "ppm"), ("drawing", "ppm"), ("bilevel", "pbm"), ("gray", "pgm"), ("colors16", "ppm")):
        for flag in ("-standard", "-rle"):
            writers.append(("pnmtorast%s" % flag, name, lambda src, dst, flag=flag, ext=ext:
                            "pnmtorast %s %s > %s" % (flag, src.replace(".png", "." + ext), dst)))
        writers.append(("convert", name, lambda src, dst: "/usr/bin/convert %s %s" % (src, dst)))
        writers.append(("gm", name, lambda src, dst: "gm convert %s %s" % (src, dst)))
    # ffmpeg keeps the colors of palette PNGs only (colors16); RGB sources it maps to a palette of its own.
    ffmpeg_formats = {"photo": "bgr24", "bilevel": "monow", "gray": "gray", "colors16": "pal8"}
    for name, fmt in ffmpeg_formats.items():
        for rle in (0, 1):
            writers.append(("ffmpeg-rle%d" % rle, name, lambda src, dst, fmt=fmt, rle=rle:
                            "ffmpeg -v error -y -i %s -pix_fmt %s -c:v sunrast -rle %d -f image2 %s" % (src, fmt, rle, dst)))
    tools = {"pnmtorast": shutil.which("pnmtorast"), "convert": os.path.exists("/usr/bin/convert"),
             "gm": shutil.which("gm"), "ffmpeg": shutil.which("ffmpeg")}
    compared = 0
    for label, name, command in writers:
        tool = label.split("-")[0]
        if not tools.get(tool):
            SKIPS.append("%s not installed" % tool)
            continue
        src = os.path.join(odd, name + ".png")
        ras = os.path.join(out, "%s_%s.ras" % (label, name))
        p = subprocess.run(command(src, ras), shell=True, capture_output=True)
        if not check(p.returncode == 0 and os.path.exists(ras), "%s could not write %s: %s" % (label, name, p.stderr[-200:])):
            continue
        i = info(ras)
        back = ras + ".png"
        rasconv("decode", ras, back)
        if not os.path.exists(back):
            continue
        reference, against = pixels(src), "the source"
        fault = WRITER_FAULTS.get((tool, name))
        if fault:
            # The file does not hold the source's pixels: a correct reader's decode is the reference.
            SKIPS.append("%s: %s (compared with rasttopnm's decode)" % (tool, fault))
            reference, against = pixels(subprocess.run(["rasttopnm", ras], capture_output=True).stdout), "rasttopnm"
        d = differing(pixels(back), reference)
        compared += 1
        check(d == 0, "%s file of %s (depth %s, %s): %d pixels differ from %s"
              % (label, name, i.get("depth"), i.get("compression"), d, against))
    check(compared > 0, "no file of another writer was compared (none of %s installed)" % ", ".join(sorted(tools)))


# ---------------------------------------------------------------- our files in other readers

# Each reader's own faults, named: (reader, rule, reason). A case a rule matches is skipped.
KNOWN_FAULTS = [
    ("convert", lambda d, rle, odd: rle and d in (24, 32), "reads 24- and 32-bit run-length pixels as red, green, blue"),
    ("gm", lambda d, rle, odd: rle and d in (24, 32), "reads 24- and 32-bit run-length pixels as red, green, blue"),
    ("convert", lambda d, rle, odd: d == 1, "inverts 1-bit files that carry a map (and refuses most run-length ones)"),
    ("gm", lambda d, rle, odd: d == 1, "inverts 1-bit files that carry a map"),
    ("convert", lambda d, rle, odd: rle and odd, "cuts run-length output at the unpadded size"),
    ("pillow", lambda d, rle, odd: rle and odd, "drops the pad byte of odd run-length rows"),
    ("pillow", lambda d, rle, odd: d == 32, "reads 32-bit pixels with the pad byte last"),
    ("pillow", lambda d, rle, odd: d == 1, "refuses 1-bit files that carry a map"),
    ("rasttopnm", lambda d, rle, odd: d == 4, "does not read 4-bit files"),
    ("convert", lambda d, rle, odd: d == 4, "does not read 4-bit files"),
    ("gm", lambda d, rle, odd: d == 4, "does not read 4-bit files"),
]


def read_with(reader, path):
    """The reader's pixels of path, or None when it refuses the file."""
    if reader == "pillow":
        try:
            return pixels(path)
        except (OSError, ValueError, SyntaxError):
            return None
    cmd = {"rasttopnm": ["rasttopnm", path], "convert": ["/usr/bin/convert", path, "png:-"],
           "gm": ["gm", "convert", path, "png:-"]}[reader]
    p = subprocess.run(cmd, capture_output=True)
    if p.returncode != 0 or not p.stdout:
        return None
    return pixels(p.stdout)


def group_peer_readers(work):
    odd, even = make_samples(work)
    out = os.path.join(work, "ours")
    os.mkdir(out)
    readers = [r for r, ok in (("rasttopnm", shutil.which("rasttopnm")), ("convert", os.path.exists("/usr/bin/convert")),
                               ("gm", shutil.which("gm")), ("pillow", True)) if ok]
    exercised = {r: 0 for r in readers}
    still = {}  # (reader, fault) -> whether any case still showed it
    for folder in (odd, even):
        for name in ("photo", "drawing", "bilevel", "colors16", "alpha"):
            png = os.path.join(folder, name + ".png")
            for depth in DEPTHS:
                for rle in (False, True):
                    tag = "%s/%s.%d%s" % (os.path.basename(folder), name, depth, ".rle" if rle else "")
                    ras = os.path.join(out, tag.replace("/", "_") + ".ras")
                    rasconv("encode", "-q", "--depth", str(depth), *(["--rle"] if rle else []), png, ras)
                    ours = pixels(rasconv("decode", ras, "-").stdout)
                    width = Image.open(png).size[0]
                    odd_row = row_length(width, depth) % 2 == 1
                    for reader in readers:
                        fault = next((why for r, rule, why in KNOWN_FAULTS if r == reader and rule(depth, rle, odd_row)), None)
                        if fault:
                            SKIPS.append("%s: %s" % (reader, fault))
                            # Read anyway: the fault must still show somewhere, or the table is stale.
                            theirs = read_with(reader, ras)
                            still[(reader, fault)] = still.get((reader, fault), False) or \
                                theirs is None or differing(theirs, ours) != 0
                            continue
                        theirs = read_with(reader, ras)
                        exercised[reader] += 1
                        if check(theirs is not None, "%s cannot read %s" % (reader, tag)):
                            d = differing(theirs, ours)
                            check(d == 0, "%s reads %s with %d pixels different" % (reader, tag, d))
    for reader, n in exercised.items():
        check(n >= 10, "%s was compared on only %d files" % (reader, n))
    # The table of docs/rasconv.md is these faults, and each still shows.
    docs = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "rasconv.md")).read()
    for reader, rule, why in KNOWN_FAULTS:
        check("| %s |" % why in docs, "docs/rasconv.md has no row for %s: %s" % (reader, why))
        if (reader, why) in still:
            check(still[(reader, why)], "%s no longer %s: remove it from KNOWN_FAULTS and docs/rasconv.md" % (reader, why))

    # A 1-bit file always has a map of two entries, even for one colour, and the
    # other readers take it in that colour.
    one = os.path.join(work, "one")
    os.mkdir(one)
    for label, color in (("gray", (128, 128, 128)), ("red", (200, 0, 0)), ("white", (255, 255, 255)),
                         ("black", (0, 0, 0))):
        src = os.path.join(one, label + ".png")
        Image.new("RGB", (9, 5), color).save(src)
        for rle in ([], ["--rle"]):
            ras = os.path.join(one, "%s%d.ras" % (label, len(rle)))
            rasconv("encode", "-q", "--depth", "1", *rle, src, ras)
            with open(ras, "rb") as f:
                head = f.read(32)
            maptype, maplength = int.from_bytes(head[24:28], "big"), int.from_bytes(head[28:32], "big")
            check(maptype == 1 and maplength == 6, "one-colour %s at 1 bit %s: map type %d of %d bytes" %
                  (label, rle, maptype, maplength))
            want = (Image.new("RGB", (9, 5), color).size, Image.new("RGB", (9, 5), color).tobytes())
            check(differing(pixels(rasconv("decode", ras, "-").stdout), want) == 0, "ours reads %s%s wrongly" % (label, rle))
            for reader in ("rasttopnm", "gm"):
                if reader not in readers:
                    continue
                theirs = read_with(reader, ras)
                check(theirs is not None, "%s refuses the one-colour %s file %s" % (reader, label, rle))
                if reader == "rasttopnm" and theirs is not None:
                    check(differing(theirs, want) == 0, "rasttopnm reads the one-colour %s file %s wrongly" % (label, rle))


# ---------------------------------------------------------------- bad input

def group_errors(work):
    odd, _ = make_samples(work)
    d = os.path.join(work, "bad")
    os.mkdir(d)

    def write(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    good = os.path.join(d, "good.ras")
    rasconv("encode", "--depth", "8", os.path.join(odd, "drawing.png"), good)
    with open(good, "rb") as f:
        good_bytes = f.read()
    header = bytearray(good_bytes[:32])
    depth16 = bytearray(header)
    depth16[12:16] = (16).to_bytes(4, "big")
    depth16[24:32] = bytes(8)

    # (input name, bytes, words the message must hold, whether fltInfo already fails)
    decode_cases = [
        ("text.ras", b"this is not an image at all, just some words\n", "FLT_ERR_FORMAT", True),
        ("short.ras", good_bytes[:20], "FLT_ERR_READ", True),
        ("map_cut.ras", good_bytes[:40], "FLT_ERR_READ", False),
        ("data_cut.ras", good_bytes[:len(good_bytes) // 2], "truncated", False),
        ("depth16.ras", bytes(depth16) + bytes(1000), "depth 16", False),
        ("empty.ras", b"", "FLT_ERR_READ", True),
    ]
    for name, data, words, info_fails in decode_cases:
        src = write(name, data)
        dest = os.path.join(d, name + ".png")
        p = rasconv("decode", src, dest, expect_ok=False)
        msg = p.stderr.decode()
        check(p.returncode != 0, "decode %s succeeded" % name)
        check(words in msg and name in msg and "Traceback" not in msg, "decode %s said %r" % (name, msg))
        check(not os.path.exists(dest), "decode %s left %s" % (name, dest))
        p = rasconv("info", src, expect_ok=False)
        if info_fails:
            check(p.returncode != 0 and words in p.stderr.decode(), "info %s said %r" % (name, p.stderr))
        else:
            check(p.returncode == 0 and name.encode() in p.stdout, "info %s said %r %r" % (name, p.stdout, p.stderr))

    encode_cases = [
        ("garbage.png", b"\x89PNG\r\n\x1a\n" + bytes(100), "PNG"),
        # PNM errors name the file's own kind.
        ("text.ppm", b"P6\n12 x\n", "PPM: bad header"),
        ("cut.ppm", b"P6\n10 10\n255\n" + bytes(50), "PPM: truncated"),
        ("cut.pgm", b"P5\n10 10\n255\n" + bytes(50), "PGM: truncated"),
        ("cut.pbm", b"P4\n16 16\n" + bytes(5), "PBM: truncated"),
        ("cut.pam", b"P7\nWIDTH 9\nHEIGHT 9\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + bytes(9), "PAM: truncated"),
        ("huge.pgm", b"P2\n65535 65535\n255\n1 2\n", "PGM: the image is 65535x65535"),
        ("other.bin", b"GIF89a....", "not a PNG, PNM, JPEG or TIFF"),
        ("ras_input.ras", good_bytes, "Sun Raster"),
    ]
    for name, data, words in encode_cases:
        src = write(name, data)
        dest = os.path.join(d, name + ".out.ras")
        p = rasconv("encode", src, dest, expect_ok=False)
        check(p.returncode != 0 and words in p.stderr.decode(), "encode %s: rc %d, %r" % (name, p.returncode, p.stderr))
        check(not os.path.exists(dest), "encode %s left %s" % (name, dest))

    # An existing output survives a failed conversion, untouched.
    keep = write("keep.png", b"precious bytes")
    rasconv("decode", os.path.join(d, "text.ras"), keep, expect_ok=False)
    keep_ras = write("keep.ras", b"precious raster")
    rasconv("encode", "--exact", "--depth", "8", os.path.join(odd, "photo.png"), keep_ras, expect_ok=False)
    for path, content in ((keep, b"precious bytes"), (keep_ras, b"precious raster")):
        with open(path, "rb") as f:
            check(f.read() == content, "%s was changed by a failed conversion" % path)
    # A successful conversion replaces an existing, longer file completely.
    big = write("replace.ras", b"\xff" * 1000000)
    rasconv("encode", os.path.join(odd, "bilevel.png"), big)
    check(os.path.getsize(big) < 20000 and info(big).get("depth") == 1, "an existing output was not replaced cleanly")
    leftovers = [f for f in os.listdir(d) if ".rasconv-" in f]
    check(not leftovers, "temporary files left: %s" % leftovers)

    # A batch with one bad file: the others are converted, the status says it failed.
    p = rasconv("decode", good, os.path.join(d, "text.ras"), "--out-dir", os.path.join(d, "batch"), expect_ok=False)
    check(p.returncode == 1 and os.path.exists(os.path.join(d, "batch", "good.png")) and
          not os.path.exists(os.path.join(d, "batch", "text.png")) and b"1 of 2" in p.stderr,
          "batch with a bad file: rc %d, %r" % (p.returncode, p.stderr))

    # Usage.
    for args, rc, words in ((["--help"], 0, b"usage"), (["--version"], 0, b"rasconv"), (["info", "--help"], 0, b"--json"),
                            (["decode", "--help"], 0, b"--alpha"), (["encode", "--help"], 0, b"--depth"),
                            (["encode", "--depth", "7", "a.png", "b.ras"], 2, b"depth 7"),
                            (["decode", "--bogus", "a", "b"], 2, b"unknown option"), (["frobnicate"], 2, b"unknown command"),
                            (["decode", good, os.path.join(d, "x.gif")], 2, b"extension"),
                            (["decode", good, os.path.join(d, "x.pbm")], 1, b"PBM"),
                            (["decode", os.path.join(d, "missing.ras"), os.path.join(d, "m.png")], 1, b"missing.ras")):
        p = rasconv(*args, expect_ok=False)
        check(p.returncode == rc and words in p.stdout + p.stderr, "rasconv %s: rc %d, %r" % (args, p.returncode, p.stdout + p.stderr))
    # info: the table and JSON say what fltInfo says.
    p = rasconv("info", good, os.path.join(odd, "photo.png"), expect_ok=False)
    check(p.returncode == 1 and b"good.ras" in p.stdout and b"FLT_ERR_FORMAT" in p.stderr, "info table: %r %r" % (p.stdout, p.stderr))
    i = info(good)
    w, h = Image.open(os.path.join(odd, "drawing.png")).size
    check(i == {"file": good, "width": w, "height": h, "depth": 8, "format": 55, "compression": "None", "formatName": "RAS (55)",
                "imageSize": ((8 * w + 31) // 32) * 4 * h}, "info --json: %s" % i)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--group", required=True, choices=["roundtrip", "peer_files", "peer_readers", "errors",
                                                      "files", "bounds", "parsers", "cli"])
    ARGS = ap.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import safety_groups
    safety_groups.T = sys.modules[__name__]
    for name in ("files", "bounds", "parsers", "cli"):
        globals()["group_" + name] = getattr(safety_groups, "group_" + name)
    return run_group(ARGS.group, globals()["group_" + ARGS.group], "rasconv_test_", "skipped (known fault)")


def run_group(name, group, prefix, skipped="skipped"):
    """Runs one group in a fresh work folder, prints its skips, failures and
    count of checks, and gives the exit status (1 on any failure)."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        group(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for s in sorted(set(SKIPS)):
        print("%s: %s" % (skipped, s))
    for f in FAILURES:
        print("FAIL: " + f)
    print("%s: %d checks, %d failures" % (name, CHECKS[0], len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
