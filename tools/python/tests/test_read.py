"""Reading through the plugin: every depth, plain and run-length, maps and
built-in maps, RT_FORMAT_RGB, odd widths, old type 0, files of other
writers; the same mode and pixels as `rasconv decode`."""
import glob
import os

import pytest
from PIL import Image

import kfrasu
import kfrasu.pillow
from conftest import SOURCE, need, ras_file, plain_rows, rasconv, rasconv_decode, run, same_pixels


def plugin_image(path, alpha=False):
    im = kfrasu.open(path, alpha=alpha) if alpha else Image.open(path)
    assert isinstance(im, kfrasu.pillow.SunRasterImageFile)
    assert im.format == "SUN"
    im.load()
    return im


def assert_as_rasconv(path, alpha=False):
    ref = rasconv_decode(path, alpha=alpha)
    assert not isinstance(ref, str), ref
    im = plugin_image(path, alpha=alpha)
    assert same_pixels(im, ref), path
    return im


# ------------------------------------------------------------ our own files

@pytest.mark.parametrize("depth", [1, 4, 8, 24, 32])
@pytest.mark.parametrize("rle", [False, True])
def test_every_depth_of_our_files(samples, tmp_path, depth, rle):
    for name in ("photo", "drawing", "bilevel", "gray", "colors16", "alpha"):
        out = tmp_path / ("%s_%d.ras" % (name, depth))
        args = ["encode", "--depth", depth] + (["--rle"] if rle else []) + [samples / (name + ".png"), out]
        p = rasconv(*args)
        assert p.returncode == 0, p.stderr
        im = assert_as_rasconv(out)
        if depth == 32:
            assert im.mode == "RGB"
            alpha = assert_as_rasconv(out, alpha=True)
            assert alpha.mode == "RGBA"


# ------------------------------------------------------------ built files: the mode table

def gray_map(n):
    ramp = bytes(i * 255 // (n - 1) for i in range(n))
    return ramp * 3


MODE_CASES = [
    # (label, width, depth, map type, map, type, mode)
    ("1-bit, no map", 13, 1, 0, b"", 1, "1"),
    ("1-bit, map white black", 13, 1, 1, b"\xff\x00" * 3, 1, "1"),
    ("1-bit, map black white", 13, 1, 1, b"\x00\xff" * 3, 1, "1"),
    ("1-bit, map of two colors", 13, 1, 1, b"\xff\x00\x00\x80\x00\xff", 1, "P"),
    ("4-bit, no map", 7, 4, 0, b"", 1, "L"),
    ("4-bit, color map", 7, 4, 1, bytes(range(16)) + bytes(range(16, 32)) + bytes(range(32, 48)), 1, "P"),
    ("8-bit, no map", 5, 8, 0, b"", 1, "L"),
    ("8-bit, gray map", 5, 8, 1, gray_map(256), 1, "L"),
    ("8-bit, short gray map", 5, 8, 1, gray_map(16), 1, "L"),
    ("8-bit, color map", 5, 8, 1, bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes(256), 1, "P"),
    ("24-bit", 5, 24, 0, b"", 1, "RGB"),
    ("24-bit, RT_FORMAT_RGB", 5, 24, 0, b"", 3, "RGB"),
    ("24-bit with a map", 5, 24, 1, gray_map(4), 1, "RGB"),
    ("32-bit", 5, 32, 0, b"", 1, "RGB"),
    ("32-bit, RT_FORMAT_RGB", 5, 32, 0, b"", 3, "RGB"),
    ("8-bit, old type 0", 5, 8, 0, b"", 0, "L"),
    ("24-bit, old type 0", 5, 24, 0, b"", 0, "RGB"),
]


@pytest.mark.parametrize("label,width,depth,map_type,cmap,type_,mode", MODE_CASES, ids=[c[0] for c in MODE_CASES])
def test_modes_and_pixels_of_built_files(tmp_path, label, width, depth, map_type, cmap, type_, mode):
    height = 3
    data = plain_rows(width, height, depth, lambda x, y: (x * 37 + y * 101 + 11) & 0xFF)
    path = tmp_path / "f.ras"
    path.write_bytes(ras_file(width, height, depth, data, type_=type_, map_type=map_type, colormap=cmap))
    im = assert_as_rasconv(path)
    assert im.mode == mode
    if mode == "P":
        # The palette the file's map gives, entry for entry.
        n = len(cmap) // 3
        pal = im.getpalette()[: 3 * n]
        assert bytes(pal) == bytes(cmap[i + k * n] for i in range(n) for k in range(3))


def test_rt_format_rgb_puts_red_first(tmp_path):
    # One pixel 10 20 30 as stored: blue-green-red in type 1, red-green-blue in type 3.
    for type_, rgb in ((1, (30, 20, 10)), (3, (10, 20, 30))):
        path = tmp_path / ("t%d.ras" % type_)
        path.write_bytes(ras_file(1, 1, 24, b"\x0a\x14\x1e\x00", type_=type_))
        assert Image.open(path).getpixel((0, 0)) == rgb
    # 32 bits: the pad byte first, then as above; alpha is the pad byte.
    for type_, rgba in ((1, (30, 20, 10, 200)), (3, (10, 20, 30, 200))):
        path = tmp_path / ("a%d.ras" % type_)
        path.write_bytes(ras_file(1, 1, 32, b"\xc8\x0a\x14\x1e", type_=type_))
        assert kfrasu.open(path, alpha=True).getpixel((0, 0)) == rgba
        assert Image.open(path).getpixel((0, 0)) == rgba[:3]


def test_odd_width_run_length_rows_keep_their_pad_byte(tmp_path):
    # 3 pixels of 8 bits: rows of 4 bytes with the pad; a reader that drops
    # the pad shears every row after the first.
    rows = b"".join(bytes([y * 10 + x for x in range(3)]) + b"\x63" for y in range(4))
    path = tmp_path / "odd.ras"
    path.write_bytes(ras_file(3, 4, 8, rows, type_=2, length=len(rows)))
    im = Image.open(path)
    assert [im.getpixel((x, 3)) for x in range(3)] == [30, 31, 32]
    assert_as_rasconv(path)


def test_register_alpha_opens_32_bit_files_as_rgba(tmp_path):
    path = tmp_path / "a.ras"
    path.write_bytes(ras_file(2, 1, 32, b"\x80\x01\x02\x03\xff\x04\x05\x06"))
    try:
        kfrasu.pillow.register(alpha=True)
        im = Image.open(path)
        assert im.mode == "RGBA" and im.getpixel((0, 0)) == (3, 2, 1, 0x80)
    finally:
        kfrasu.pillow.register()
    assert Image.open(path).mode == "RGB"


def test_rows_through_pillow_frombytes_are_the_same(samples, tmp_path):
    # The way taken where Pillow's image memory cannot be reached.
    paths = []
    for depth in (1, 4, 8, 24, 32):
        for name in ("colors16", "photo", "bilevel", "gray"):
            out = tmp_path / ("%s_%d.ras" % (name, depth))
            assert rasconv("encode", "--depth", depth, samples / (name + ".png"), out).returncode == 0
            paths.append(out)
    direct = [Image.open(p) for p in paths]
    for im in direct:
        im.load()
    kfrasu.pillow._DIRECT = False
    try:
        for p, im in zip(paths, direct):
            other = Image.open(p)
            other.load()
            assert same_pixels(other, im), p
    finally:
        kfrasu.pillow._DIRECT = True


# ------------------------------------------------------------ files of other writers

def peer_writers(samples):
    """(label, command) for every depth each peer writes."""
    convert = need("/usr/bin/convert")
    gm = need("gm")
    ffmpeg = need("ffmpeg")
    need("pnmtorast")
    cases = []
    for name, ext in (("photo", "ppm"), ("drawing", "ppm"), ("bilevel", "pbm"), ("gray", "pgm"), ("colors16", "ppm")):
        src = samples / (name + "." + ext)
        for flag in ("-standard", "-rle"):
            cases.append(("pnmtorast%s_%s" % (flag, name), "pnmtorast %s %s" % (flag, src)))
        png = samples / (name + ".png")
        cases.append(("convert_%s" % name, "%s %s sun:-" % (convert, png)))
        cases.append(("gm_%s" % name, "%s convert %s sun:-" % (gm, png)))
    cases.append(("convert_alpha", "%s %s sun:-" % (convert, samples / "alpha.png")))
    cases.append(("gm_alpha", "%s convert %s sun:-" % (gm, samples / "alpha.png")))
    for name, fmt in (("photo", "bgr24"), ("bilevel", "monow"), ("gray", "gray"), ("colors16", "pal8")):
        for rle in (0, 1):
            cases.append(("ffmpeg-rle%d_%s" % (rle, name), "%s -v error -i %s -pix_fmt %s -c:v sunrast -rle %d -f image2pipe -"
                          % (ffmpeg, samples / (name + ".png"), fmt, rle)))
    return cases


def test_files_of_other_writers(samples, tmp_path):
    depths = set()
    for label, command in peer_writers(samples):
        p = run("sh", "-c", command)
        assert p.returncode == 0 and p.stdout[:4] == b"\x59\xa6\x6a\x95", (label, p.stderr[-300:])
        path = tmp_path / (label + ".ras")
        path.write_bytes(p.stdout)
        depths.add((label.split("_")[0].split("-")[0], kfrasu.info(path)["depth"]))
        assert_as_rasconv(path)
        assert_as_rasconv(path, alpha=True)
    # Every writer wrote more than one depth, the three of netpbm among them.
    assert {d for w, d in depths if w == "pnmtorast"} >= {1, 8, 24}
    assert {d for w, d in depths if w == "ffmpeg"} >= {1, 8, 24}
    assert len({d for w, d in depths if w == "convert"}) >= 3
    assert len({d for w, d in depths if w == "gm"}) >= 3


# ------------------------------------------------------------ the module's corpus

def corpus_files():
    files = []
    for pattern in ("fuzz/corpus/*/*", "fuzz/crashers/*/*", "tools/fuzz/corpus/rasconv_probe_fuzzer/*",
                    "tools/fuzz/crashers/rasconv_probe_fuzzer/*"):
        files += sorted(glob.glob(os.path.join(SOURCE, pattern)))
    return [f for f in files if os.path.isfile(f)]


def test_corpus_and_crashers_read_as_rasconv_reads_them():
    files = corpus_files()
    assert len(files) > 20
    compared = refused = 0
    for f in files:
        ref = rasconv_decode(f)
        try:
            im = Image.open(f)
            im.load()
        except (OSError, SyntaxError) as e:
            # Refused by both, or cut short (rasconv says truncated as well).
            assert isinstance(ref, str), (f, e)
            refused += 1
            continue
        assert not isinstance(ref, str), (f, ref)
        assert same_pixels(im, ref), f
        compared += 1
    assert compared > 5 and refused > 0
