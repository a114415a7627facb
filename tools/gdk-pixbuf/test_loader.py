#!/usr/bin/python3
"""The gdk-pixbuf loader as gdk-pixbuf's own users drive it (PyGObject from
Debian's python3), with rasconv's decode as the reference. One CTest test per
group:

  test_loader.py --loader LIB --rasconv PATH --samples PATH --group NAME
      [--build-dir DIR --cmake PATH]                (group thumbnail)

  registry   gdk-pixbuf-query-loaders reads the module; what it exports;
             gdk_pixbuf_get_file_info names the format and size
  peers      files of netpbm, ImageMagick, GraphicsMagick and FFmpeg, and
             rasconv's own at every depth: whole-file and incremental loads
             (one byte at a time, several piece sizes, random splits) give
             rasconv's pixels; the rows are announced in order, each once
  save       gdk_pixbuf_save and save_to_buffer: 24 bits from RGB, 32 from
             RGBA, plain and run-length, read back by rasttopnm, ffmpeg and
             rasconv (alpha by decode --alpha); bad options refused
  thumbnail  cmake --install into a temporary prefix, a private loader cache,
             and the installed ras.thumbnailer entry run as a file manager does
  threads    thread_test.cpp: loads of files of different color maps on eight
             threads at once each give the pixels the file gives alone
  errors     bad and hostile files give a GError with the module's words,
             whole and incremental; a header claiming 65535 x 65535 fails on
             the piece that completes it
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

from PIL import Image

ARGS = None
FAILURES = []
CHECKS = [0]
SKIPS = []
QUERY_LOADERS = "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders"
SYSTEM_LOADERS = "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders"


def check(cond, what):
    CHECKS[0] += 1
    if not cond:
        FAILURES.append(what)
    return cond


def run(args, expect_ok=True, env=None, stdin=None):
    p = subprocess.run(args, capture_output=True, env=env, input=stdin)
    if expect_ok and p.returncode != 0:
        FAILURES.append("%s exited %d: %s" % (" ".join(map(str, args)), p.returncode,
                                              p.stderr.decode(errors="replace").strip()[-400:]))
    return p


def loader_cache(work, module):
    """A loader cache of the system's loaders and the given module; the
    process and its children read it through GDK_PIXBUF_MODULE_FILE."""
    system = sorted(os.path.join(SYSTEM_LOADERS, f) for f in os.listdir(SYSTEM_LOADERS) if f.endswith(".so"))
    p = run([QUERY_LOADERS] + system + [module])
    cache = os.path.join(work, "loaders.cache")
    with open(cache, "wb") as f:
        f.write(p.stdout)
    return cache, p.stdout.decode(errors="replace")


def start_gdk_pixbuf(work):
    """Imports GdkPixbuf with a cache that holds the built module."""
    cache, _ = loader_cache(work, ARGS.loader)
    os.environ["GDK_PIXBUF_MODULE_FILE"] = cache
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    return GdkPixbuf, GLib


def pixbuf_rgb(pb):
    """(size, packed RGB bytes) of a pixbuf."""
    w, h, n, stride = pb.get_width(), pb.get_height(), pb.get_n_channels(), pb.get_rowstride()
    data = pb.get_pixels()
    rows = [data[y * stride:y * stride + w * n] for y in range(h)]
    im = Image.frombytes("RGBA" if n == 4 else "RGB", (w, h), b"".join(rows))
    return (w, h), im.convert("RGB").tobytes()


def file_rgb(path):
    im = Image.open(path)
    im.load()
    return im.size, im.convert("RGB").tobytes()


def differing(a, b):
    if a[0] != b[0]:
        return -1
    if a[1] == b[1]:
        return 0
    x, y = a[1], b[1]
    return sum(1 for i in range(0, len(x), 3) if x[i:i + 3] != y[i:i + 3])


def rasconv_rgb(path, work, alpha=False):
    out = os.path.join(work, os.path.basename(path) + (".alpha.png" if alpha else ".png"))
    run([ARGS.rasconv, "decode"] + (["--alpha"] if alpha else []) + [path, out])
    im = Image.open(out)
    im.load()
    return im


class Loading:
    """An incremental load that records the loader's signals."""

    def __init__(self, GdkPixbuf, named=False):
        # named: the loader asked for by name. Otherwise gdk-pixbuf holds the
        # first kilobyte to sniff the format before the module sees a byte.
        self.loader = GdkPixbuf.PixbufLoader.new_with_type("ras") if named else GdkPixbuf.PixbufLoader()
        self.prepared = 0
        self.updates = []
        self.loader.connect("area-prepared", self.on_prepared)
        self.loader.connect("area-updated", self.on_updated)

    def on_prepared(self, loader):
        self.prepared += 1

    def on_updated(self, loader, x, y, w, h):
        self.updates.append((x, y, w, h))

    def feed(self, data, pieces):
        """Feeds data in pieces of the given sizes (cycled); the error or None."""
        at, i = 0, 0
        try:
            while at < len(data):
                n = pieces[i % len(pieces)]
                self.loader.write(data[at:at + n])
                at += n
                i += 1
            self.loader.close()
        except Exception as e:  # GLib.Error
            try:
                self.loader.close()
            except Exception:
                pass
            return e
        return None

    def rows_in_order(self, width, height):
        """Updates cover the rows top to bottom, each once, across the width."""
        y = 0
        for (ux, uy, uw, uh) in self.updates:
            if ux != 0 or uw != width or uy != y or uh <= 0:
                return False
            y += uh
        return y == height


# ---------------------------------------------------------------- registry

def group_registry(work):
    _, text = loader_cache(work, ARGS.loader)  # the path as given (absolute)
    block = text[text.find('"%s"' % ARGS.loader):]
    lines = block.splitlines()
    check(len(lines) >= 5, "gdk-pixbuf-query-loaders did not list the module: %r" % text[-400:])
    if len(lines) >= 5:
        # "ras" flags "domain" "description" "license"; flags 5 = writable | thread-safe
        check(lines[1].startswith('"ras" 5 '), "format line %r" % lines[1])
        check(lines[2] == '"image/x-sun-raster" ""', "MIME line %r" % lines[2])
        check(lines[3] == '"ras" "sun" "rs" "im1" "im8" "im24" "im32" ""', "extensions line %r" % lines[3])
        check(lines[4] == '"Y\\246j\\225" "" 100', "signature line %r" % lines[4])
    nm = run(["nm", "-D", "--defined-only", ARGS.loader]).stdout.decode().split()
    exported = sorted(w for i, w in enumerate(nm) if i % 3 == 2)
    check(exported == ["fill_info", "fill_vtable"], "the module exports %s" % exported)

    GdkPixbuf, _ = start_gdk_pixbuf(work)
    src = os.path.join(work, "a.ppm")
    Image.new("RGB", (37, 5), (10, 20, 30)).save(src)
    for name, flags in (("plain.ras", []), ("rle.ras", ["--rle"])):
        ras = os.path.join(work, name)
        run([ARGS.rasconv, "encode"] + flags + [src, ras])
        # A name that says nothing: the signature alone identifies the file.
        blind = os.path.join(work, name + ".bin")
        shutil.copy(ras, blind)
        for path in (ras, blind):
            fmt, w, h = GdkPixbuf.Pixbuf.get_file_info(path)
            check(fmt is not None and fmt.get_name() == "ras" and (w, h) == (37, 5),
                  "get_file_info %s: %s %dx%d" % (os.path.basename(path), fmt and fmt.get_name(), w, h))
    fmt = [f for f in GdkPixbuf.Pixbuf.get_formats() if f.get_name() == "ras"]
    if check(len(fmt) == 1, "the ras format is not among gdk-pixbuf's formats"):
        f = fmt[0]
        check(f.is_writable() and f.is_save_option_supported("compression")
              and not f.is_save_option_supported("quality"), "format flags or save options wrong")
        check(f.get_mime_types() == ["image/x-sun-raster"], "MIME types %s" % f.get_mime_types())


# ---------------------------------------------------------------- peer files

# (writer, sample, shell command): depth 1, 8 (gray and mapped), 24 and 32.
def peer_writers():
    w = []
    for name, ext in (("photo", "ppm"), ("drawing", "ppm"), ("bilevel", "pbm"), ("gray", "pgm"),
                      ("colors16", "ppm")):
        for flag in ("-standard", "-rle"):
            w.append(("pnmtorast%s" % flag, name,
                      lambda s, d, f=flag, e=ext: "pnmtorast %s %s > %s" % (f, s.replace(".png", "." + e), d)))
    for name in ("photo", "drawing", "bilevel", "gray", "colors16", "alpha"):
        w.append(("convert", name, lambda s, d: "/usr/bin/convert %s %s" % (s, d)))
        w.append(("gm", name, lambda s, d: "gm convert %s %s" % (s, d)))
    for name, fmt in (("photo", "bgr24"), ("bilevel", "monow"), ("gray", "gray"), ("colors16", "pal8")):
        for rle in (0, 1):
            w.append(("ffmpeg-rle%d" % rle, name, lambda s, d, f=fmt, r=rle:
                      "ffmpeg -v error -y -i %s -pix_fmt %s -c:v sunrast -rle %d -f image2 %s" % (s, f, r, d)))
    return w


def rgb_format_file(path, width, height):
    """A 24-bit RT_FORMAT_RGB file of an odd width: red, green, blue in the file."""
    row = bytearray()
    for x in range(width):
        row += bytes((x * 7 & 255, 200, 255 - x))
    if len(row) % 2:
        row += b"\0"
    data = bytes(row) * height
    header = struct.pack(">8I", 0x59A66A95, width, height, 24, len(data), 3, 0, 0)
    with open(path, "wb") as f:
        f.write(header + data)


def collect_files(work):
    samples = os.path.join(work, "samples")
    run([ARGS.samples, samples, "--pnm"])
    files = []
    tools = {"pnmtorast": shutil.which("pnmtorast"), "convert": os.path.exists("/usr/bin/convert"),
             "gm": shutil.which("gm"), "ffmpeg": shutil.which("ffmpeg")}
    for label, name, command in peer_writers():
        if not tools.get(label.split("-")[0]):
            SKIPS.append("%s not installed" % label)
            continue
        ras = os.path.join(work, "%s_%s.ras" % (label, name))
        p = subprocess.run(command(os.path.join(samples, name + ".png"), ras), shell=True, capture_output=True)
        if check(p.returncode == 0 and os.path.exists(ras), "%s could not write %s" % (label, name)):
            files.append(ras)
    # rasconv's own files at every depth, plain and run-length (odd widths pad every depth but 1).
    for depth, name in ((1, "bilevel"), (4, "colors16"), (8, "palette"), (8, "gray"), (24, "photo"), (32, "alpha")):
        for flags in ([], ["--rle"]):
            ras = os.path.join(work, "rasconv%s_%d_%s.ras" % ("_rle" if flags else "", depth, name))
            run([ARGS.rasconv, "encode", "--depth", str(depth)] + flags + [os.path.join(samples, name + ".png"), ras])
            files.append(ras)
    ras = os.path.join(work, "format_rgb.ras")
    rgb_format_file(ras, 33, 7)
    files.append(ras)
    return files


def memory_files():
    """Sizes of the loader's memory files open in this process."""
    sizes = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).startswith("/memfd:kfrasu-pixbuf"):
                sizes.append(os.fstat(int(fd)).st_size)
        except OSError:
            pass
    return sorted(sizes)


def group_peers(work):
    GdkPixbuf, _ = start_gdk_pixbuf(work)
    files = collect_files(work)
    rle_path = os.path.join(work, "rle_61x23.ras")
    im = Image.new("RGB", (61, 23))
    im.putdata([(x * 4, y * 11, (x * y) & 255) for y in range(23) for x in range(61)])
    im.save(rle_path + ".png")
    run([ARGS.rasconv, "encode", "--depth", "24", "--rle", rle_path + ".png", rle_path])
    with open(rle_path, "rb") as f:
        rle_bytes = f.read()
    rng = random.Random(20)
    depths = set()
    for path in files:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            data = f.read()
        depths.add(struct.unpack(">I", data[12:16])[0])
        want = rasconv_rgb(path, work)
        want = (want.size, want.convert("RGB").tobytes())
        try:
            got = pixbuf_rgb(GdkPixbuf.Pixbuf.new_from_file(path))
        except Exception as e:
            check(False, "new_from_file %s: %s" % (name, e))
            continue
        check(differing(got, want) == 0, "new_from_file %s: %d pixels differ from rasconv's" % (name, differing(got, want)))
        splits = [[1], [3], [32], [33], [4096], [len(data)], [rng.randint(1, 300) for _ in range(50)]]
        if len(data) > 60000:
            splits.remove([1])  # one byte at a time on the small files only
        for i, pieces in enumerate(splits):
            load = Loading(GdkPixbuf, named=i % 2 == 0)
            e = load.feed(data, pieces)
            what = "%s in pieces of %s" % (name, pieces if len(pieces) == 1 else "random sizes")
            if not check(e is None, "%s: %s" % (what, e)):
                continue
            d = differing(pixbuf_rgb(load.loader.get_pixbuf()), want)
            check(d == 0, "%s: %d pixels differ from rasconv's" % (what, d))
            check(load.prepared == 1 and load.rows_in_order(*want[0]),
                  "%s: prepared %d times, updates %s" % (what, load.prepared, load.updates[:6]))
    check(depths >= {1, 4, 8, 24, 32}, "depths covered: %s" % sorted(depths))
    # prepared as soon as the header is in, before any image data.
    path = [f for f in files if "rasconv_24" in f][0]
    with open(path, "rb") as f:
        data = f.read()
    load = Loading(GdkPixbuf, named=True)
    load.loader.write(data[:31])
    check(load.prepared == 0, "prepared before the header was in")
    load.loader.write(data[31:32])
    pb = load.loader.get_pixbuf()
    check(load.prepared == 1 and pb is not None and set(pb.get_pixels()) <= {0},
          "the pixbuf is not announced, or not black, once the header is in")
    load.loader.write(data[32:])
    load.loader.close()
    # A big image is announced a window of rows at a time, in order.
    big = os.path.join(work, "big.ras")
    Image.new("RGB", (601, 400), (9, 99, 199)).save(big + ".png")
    run([ARGS.rasconv, "encode", "--depth", "24", big + ".png", big])
    with open(big, "rb") as f:
        big_bytes = f.read()
    load = Loading(GdkPixbuf, named=True)
    check(load.feed(big_bytes, [65536]) is None and len(load.updates) >= 3 and load.rows_in_order(601, 400),
          "a 601 x 400 image was announced as %s" % load.updates)
    # No byte past what the header says the image can need is kept: the
    # load's memory file holds the file and not the megabyte after it.
    # (Run-length data may take twice the padded rows, 184 bytes each, and 1 KiB.)
    for what, content, keep in (("plain", big_bytes, len(big_bytes)),
                                ("run-length", rle_bytes, 32 + 2 * 184 * 23 + 1024)):
        load = Loading(GdkPixbuf, named=True)
        load.loader.write(content)
        for _ in range(16):
            load.loader.write(bytes(65536))
        held = memory_files()
        check(held == [keep], "%s: the load holds memory files of %s bytes, want [%d]" % (what, held, keep))
        load.loader.close()
    # Bytes past what the image needs are not an error, and change nothing.
    load = Loading(GdkPixbuf)
    check(load.feed(data + bytes(5000), [4096]) is None and
          differing(pixbuf_rgb(load.loader.get_pixbuf()), pixbuf_rgb(GdkPixbuf.Pixbuf.new_from_file(path))) == 0,
          "trailing bytes changed the load")


# ---------------------------------------------------------------- saving

def group_save(work):
    GdkPixbuf, GLib = start_gdk_pixbuf(work)
    w, h = 41, 9  # odd: rows are padded
    rgb = Image.new("RGB", (w, h))
    rgb.putdata([((x * 37) & 255, (y * 29) & 255, (x + y) * 3 & 255) for y in range(h) for x in range(w)])
    rgba = rgb.copy()
    alpha = Image.new("L", (w, h))
    alpha.putdata([(x * 6 + y) & 255 for y in range(h) for x in range(w)])
    rgba.putalpha(alpha)

    def pixbuf_of(im):
        has_alpha = im.mode == "RGBA"
        return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(im.tobytes()), GdkPixbuf.Colorspace.RGB, has_alpha,
                                               8, w, h, w * (4 if has_alpha else 3))

    for im in (rgb, rgba):
        pb = pixbuf_of(im)
        for keys, values in (([], []), (["compression"], ["rle"]), (["compression"], ["none"])):
            rle = values == ["rle"]
            what = "%s %s" % (im.mode, "run-length" if rle else "plain")
            path = os.path.join(work, "%s_%d.ras" % (im.mode, rle))
            pb.savev(path, "ras", keys, values)
            ok, buf = pb.save_to_bufferv("ras", keys, values)
            with open(path, "rb") as f:
                saved = f.read()
            check(ok and bytes(buf) == saved, "%s: save_to_buffer and save differ" % what)
            depth, rtype = struct.unpack(">I", saved[12:16])[0], struct.unpack(">I", saved[20:24])[0]
            check(depth == (32 if im.mode == "RGBA" else 24) and rtype == (2 if rle else 1),
                  "%s: saved depth %d type %d" % (what, depth, rtype))
            want = (im.size, im.convert("RGB").tobytes())
            got = file_rgb(io.BytesIO(run(["rasttopnm", path]).stdout))
            check(differing(got, want) == 0, "%s: rasttopnm reads %d pixels otherwise" % (what, differing(got, want)))
            if shutil.which("ffmpeg"):
                p = run(["ffmpeg", "-v", "error", "-i", path, "-f", "image2pipe", "-c:v", "ppm", "-"])
                got = file_rgb(io.BytesIO(p.stdout))
                check(differing(got, want) == 0, "%s: ffmpeg reads %d pixels otherwise" % (what, differing(got, want)))
            back = rasconv_rgb(path, work, alpha=True)
            if im.mode == "RGBA":
                check(back.mode == "RGBA" and back.tobytes() == im.tobytes(),
                      "%s: rasconv decode --alpha gives other pixels or alpha" % what)
            # And the loader reads its own file (32 bits as RGB).
            d = differing(pixbuf_rgb(GdkPixbuf.Pixbuf.new_from_file(path)), want)
            check(d == 0, "%s: loading the saved file back: %d pixels differ" % (what, d))
    pb = pixbuf_of(rgb)
    for keys, values, words in ((["quality"], ["90"], "unknown option"), (["compression"], ["zip"], "not none or rle"),
                                (["compression"], [""], "not none or rle")):
        try:
            pb.save_to_bufferv("ras", keys, values)
            check(False, "save with %s=%s succeeded" % (keys[0], values[0]))
        except GLib.Error as e:
            check(e.matches(GdkPixbuf.PixbufError.quark(), GdkPixbuf.PixbufError.BAD_OPTION) and words in e.message,
                  "save with %s=%s: %s" % (keys[0], values[0], e.message))
    # The header holds 16-bit widths: a wider pixbuf is refused, not cut.
    wide = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 70000, 1)
    wide.fill(0x336699FF)
    try:
        wide.save_to_bufferv("ras", [], [])
        check(False, "a 70000-pixel-wide pixbuf was saved")
    except GLib.Error as e:
        check("FLT_ERR_FORMAT" in e.message, "saving a 70000-pixel-wide pixbuf said %r" % e.message)
    # Not a byte is written when the save cannot be made.
    target = os.path.join(work, "refused.ras")
    try:
        pb.savev(target, "ras", ["compression"], ["zip"])
    except GLib.Error:
        pass
    check(not os.path.exists(target) or os.path.getsize(target) == 0, "a refused save wrote bytes")


# ---------------------------------------------------------------- thumbnail

def group_thumbnail(work):
    prefix = os.path.join(work, "prefix")
    run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix])
    arch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip() or "x86_64-linux-gnu"
    module = os.path.join(prefix, "lib", arch, "gdk-pixbuf-2.0", "2.10.0", "loaders", "libpixbufloader-ras.so")
    entry = os.path.join(prefix, "share", "thumbnailers", "ras.thumbnailer")
    if not check(os.path.exists(module) and os.path.exists(entry), "install left no %s or %s" % (module, entry)):
        return
    fields = {}
    with open(entry) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                fields[k] = v
    mime_types = fields.get("MimeType", "").split(";")
    check("image/x-sun-raster" in mime_types, "MimeType=%r" % fields.get("MimeType"))
    check(shutil.which(fields.get("TryExec", "")) is not None, "TryExec %r is not on PATH" % fields.get("TryExec"))
    cache, _ = loader_cache(work, module)
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache)
    # Four quadrants of flat colors, 300 x 200 with an odd width of rows.
    src = os.path.join(work, "quads.png")
    quads = Image.new("RGB", (301, 200), (255, 0, 0))
    quads.paste((0, 255, 0), (151, 0, 301, 100))
    quads.paste((0, 0, 255), (0, 100, 151, 200))
    quads.paste((255, 255, 0), (151, 100, 301, 200))
    quads.save(src)
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio
    for flags, ext in (([], "ras"), (["--rle"], "ras"), ([], "sun"), (["--rle"], "im24")):
        ras = os.path.join(work, "quads%s.%s" % ("_rle" if flags else "", ext))
        run([ARGS.rasconv, "encode", "--depth", "24"] + flags + [src, ras])
        # A file manager picks the thumbnailer by the type it gives the file:
        # shared-mime-info types *.ras by name alone, as a CMU raster image.
        kind = Gio.File.new_for_path(ras).query_info("standard::content-type", 0, None).get_content_type()
        check(kind in mime_types, "%s is typed %s, which the entry does not list" % (os.path.basename(ras), kind))
        out = ras + ".thumb.png"
        # As a file manager runs the entry: %s the size, %u the file's URI, %o the output.
        args = [a.replace("%s", "128").replace("%u", "file://" + ras).replace("%o", out)
                for a in fields.get("Exec", "").split()]
        p = run(args, env=env)
        if not check(os.path.exists(out), "the thumbnailer made nothing: %s" % p.stderr[-300:]):
            continue
        im = Image.open(out).convert("RGB")
        check(max(im.size) == 128, "thumbnail of %s is %s" % (os.path.basename(ras), im.size))
        w, h = im.size
        for (fx, fy), color in (((0.25, 0.25), (255, 0, 0)), ((0.75, 0.25), (0, 255, 0)),
                                ((0.25, 0.75), (0, 0, 255)), ((0.75, 0.75), (255, 255, 0))):
            got = im.getpixel((int(fx * w), int(fy * h)))
            check(all(abs(a - b) <= 2 for a, b in zip(got, color)),
                  "thumbnail of %s: %s at %s, want %s" % (os.path.basename(ras), got, (fx, fy), color))
    # A bad file makes no thumbnail and says why.
    bad = os.path.join(work, "bad.ras")
    with open(bad, "wb") as f:
        f.write(struct.pack(">8I", 0x59A66A95, 65535, 65535, 24, 0, 1, 0, 0) + bytes(12))
    out = bad + ".png"
    p = run(["gdk-pixbuf-thumbnailer", "-s", "128", "file://" + bad, out], env=env, expect_ok=False)
    check(p.returncode != 0 and not os.path.exists(out), "a thumbnail of a 65535 x 65535 claim was made")


# ---------------------------------------------------------------- errors

def group_errors(work):
    GdkPixbuf, GLib = start_gdk_pixbuf(work)
    src = os.path.join(work, "a.png")
    im = Image.new("RGB", (40, 30))
    im.putdata([(x * 6, y * 8, 77) for y in range(30) for x in range(40)])  # a full map: 8-bit files quantize
    im.save(src)
    good = os.path.join(work, "good.ras")
    run([ARGS.rasconv, "encode", "--depth", "8", src, good])
    rle = os.path.join(work, "good_rle.ras")
    run([ARGS.rasconv, "encode", "--depth", "24", "--rle", src, rle])
    with open(good, "rb") as f:
        good_bytes = f.read()
    with open(rle, "rb") as f:
        rle_bytes = f.read()

    def header(width, height, depth, length=0, rtype=1, maptype=0, maplength=0):
        return struct.pack(">8I", 0x59A66A95, width, height, depth, length, rtype, maptype, maplength)

    huge = header(65535, 65535, 24) + bytes(12)  # 44 bytes
    cases = [
        # (name, bytes, words the message must hold)
        ("short header", good_bytes[:20], "FLT_ERR_READ"),
        ("map cut", good_bytes[:40], "FLT_ERR_READ"),
        ("data cut", good_bytes[:len(good_bytes) // 2], "truncated"),
        ("run-length cut", rle_bytes[:len(rle_bytes) // 2], "truncated"),
        ("depth 16", header(5, 5, 16) + bytes(100), "depth 16"),
        ("embedded TIFF", header(5, 5, 8, rtype=4) + bytes(100), "Embedded TIFF"),
        ("empty image", header(0, 7, 8), "empty"),
        ("65535 x 65535", huge, "over the limit"),
        ("magic wrong", b"\x59\xA6\x6A\x96" + good_bytes[4:], "not a Sun Raster file"),
    ]
    for name, data, words in cases:
        path = os.path.join(work, name.replace(" ", "_") + ".ras")
        with open(path, "wb") as f:
            f.write(data)
        # gdk-pixbuf picks no loader for a file without the signature.
        whole = "recognize" if name == "magic wrong" else words
        try:
            GdkPixbuf.Pixbuf.new_from_file(path)
            check(False, "new_from_file %s succeeded" % name)
        except GLib.Error as e:
            check(whole in e.message, "new_from_file %s said %r" % (name, e.message))
        for pieces in ([1], [7], [len(data)]):
            load = Loading(GdkPixbuf, named=True)
            e = load.feed(data, pieces)
            check(e is not None and words in str(e), "%s in pieces of %s said %r" % (name, pieces, e))
    # Refused on the piece that completes the header: no pixbuf, no allocation.
    load = Loading(GdkPixbuf, named=True)
    load.loader.write(huge[:31])
    try:
        load.loader.write(huge[31:32])
        check(False, "the 65535 x 65535 header was taken")
    except GLib.Error as e:
        check("over the limit" in e.message and load.prepared == 0 and load.loader.get_pixbuf() is None,
              "the 65535 x 65535 header: %r, prepared %d" % (e.message, load.prepared))
    try:
        load.loader.close()
    except GLib.Error:
        pass
    # The module's fuzz seeds (files with option bytes after them) and the
    # loader's fuzz seeds and findings: an error or an image, never a crash.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    replayed = 0
    for d in ("fuzz/corpus/ras_load_fuzzer", "fuzz/corpus/ras_probe_fuzzer",
              "tools/gdk-pixbuf/fuzz/corpus/pixbuf_incremental_fuzzer",
              "tools/gdk-pixbuf/fuzz/crashers/pixbuf_incremental_fuzzer"):
        d = os.path.join(root, d)
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if n in ("README.md", ".gitkeep"):
                continue
            with open(os.path.join(d, n), "rb") as f:
                data = f.read()
            e = Loading(GdkPixbuf, named=True).feed(data, [97])
            check(e is None or isinstance(e, GLib.Error), "%s: %r" % (n, e))
            replayed += 1
    check(replayed > 20, "only %d fuzz inputs were replayed" % replayed)


def group_threads(work):
    samples = os.path.join(work, "samples")
    run([ARGS.samples, samples, "--size", "61x23"])
    files = []
    for depth, name in ((8, "palette"), (4, "colors16"), (8, "drawing"), (1, "bilevel"), (8, "colors16"),
                        (24, "photo"), (8, "photo")):
        for flags in ([], ["--rle"]):
            ras = os.path.join(work, "%s_%d%s.ras" % (name, depth, "_rle" if flags else ""))
            run([ARGS.rasconv, "encode", "--depth", str(depth)] + flags + [os.path.join(samples, name + ".png"), ras])
            files.append(ras)
    p = run([ARGS.thread_test] + files, expect_ok=False)
    out = (p.stdout + p.stderr).decode(errors="replace")
    check(p.returncode == 0 and "480 loads" in out, "thread test: %s" % out.strip()[-600:])


GROUPS = {"registry": group_registry, "threads": group_threads, "peers": group_peers, "save": group_save, "thumbnail": group_thumbnail,
          "errors": group_errors}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--loader", required=True)
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--build-dir")
    ap.add_argument("--thread-test")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--group", required=True, choices=sorted(GROUPS))
    ARGS = ap.parse_args()
    ARGS.loader = os.path.abspath(ARGS.loader)
    with tempfile.TemporaryDirectory(prefix="pixbuf-test-") as work:
        GROUPS[ARGS.group](work)
    for s in sorted(set(SKIPS)):
        print("skipped: " + s)
    for f in FAILURES:
        print("FAIL: " + f)
    print("%s: %d checks, %d failed" % (ARGS.group, CHECKS[0], len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
