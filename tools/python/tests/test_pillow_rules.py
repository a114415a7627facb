"""Pillow's rules as its own plugins keep them: the takeover from the
built-in reader, header-only open, the pixel limit, truncation, files
without the signature, files the module refuses, garbage."""
import io
import os
import random
import subprocess
import sys
import warnings

import pytest
from PIL import Image, ImageFile

import kfrasu
import kfrasu.pillow
from conftest import ras_file, plain_rows, rasconv_decode, same_pixels


def small_file(width=9, height=5, depth=8, type_=1):
    return ras_file(width, height, depth, plain_rows(width, height, depth, lambda x, y: (x + 7 * y) & 0xFF),
                    type_=type_)


def test_takeover_survives_pillow_importing_every_plugin(tmp_path):
    # In a fresh interpreter, as a user's program runs: a TIFF first makes
    # Image.init() import every plugin, SunImagePlugin among them.
    Image.new("RGB", (3, 2)).save(tmp_path / "a.tif")
    (tmp_path / "b.ras").write_bytes(small_file())
    code = ("import sys; sys.path.insert(0, %r)\n"
            "from PIL import Image\n"
            "import kfrasu.pillow\n"
            "Image.open(%r).load()\n"
            "im = Image.open(%r)\n"
            "print(type(im).__module__, type(im).__name__, im.format)\n"
            % (os.environ.get("KFRASU_SITE", ""), str(tmp_path / "a.tif"), str(tmp_path / "b.ras")))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["kfrasu.pillow", "SunRasterImageFile", "SUN"]


def test_registered_for_format_sun():
    Image.init()
    assert Image.OPEN["SUN"][0] is kfrasu.pillow.SunRasterImageFile
    assert Image.SAVE["SUN"] is kfrasu.pillow._save
    for ext in (".ras", ".sun", ".rs", ".im1", ".im8", ".im24", ".im32"):
        assert Image.EXTENSION[ext] == "SUN"


class CountingReader(io.BytesIO):
    def __init__(self, data):
        super().__init__(data)
        self.furthest = 0

    def read(self, n=-1):
        out = super().read(n)
        self.furthest = max(self.furthest, self.tell())
        return out


def test_open_reads_the_header_and_map_only():
    cmap = bytes(range(256)) * 3
    data = ras_file(300, 200, 8, bytes(60000), map_type=1, colormap=cmap)
    f = CountingReader(data)
    im = Image.open(f)
    assert im.size == (300, 200) and im.mode == "L"
    assert f.furthest <= 32 + len(cmap)
    im.load()
    assert im.getpixel((299, 199)) == 0


def test_no_signature_is_a_syntax_error_in_open():
    with pytest.raises(SyntaxError):
        kfrasu.pillow.SunRasterImageFile(io.BytesIO(b"P5\n1 1\n255\n\x00"))
    # ... so that Image.open tries the other plugins: a PGM still opens.
    assert Image.open(io.BytesIO(b"P5\n1 1\n255\n\x00")).format == "PPM"
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(b"not an image at all" * 4))


REFUSED = [
    # (label, file bytes, words of the message)
    ("depth 7", ras_file(4, 4, 7, bytes(64)), "FLT_ERR_"),
    ("header cut short", ras_file(4, 4, 8, b"")[:20], "FLT_ERR_READ"),
    ("empty image", ras_file(0, 4, 8, b""), "empty"),
    ("embedded TIFF", ras_file(4, 4, 8, bytes(16), type_=4), "Embedded TIFF"),
]


@pytest.mark.parametrize("label,data,words", REFUSED, ids=[c[0] for c in REFUSED])
def test_files_the_module_refuses_raise_its_message(label, data, words):
    with pytest.raises(OSError) as e:
        Image.open(io.BytesIO(data)).load()
    assert not isinstance(e.value, Image.UnidentifiedImageError), e.value
    assert words in str(e.value)
    ref = rasconv_decode_bytes(data)
    assert isinstance(ref, str)


def rasconv_decode_bytes(data, **kw):
    import tempfile

    with tempfile.NamedTemporaryFile(suffix=".ras") as t:
        t.write(data)
        t.flush()
        return rasconv_decode(t.name, **kw)


def limit_outcome(size, limit, opener):
    """What opening an image of size pixels does under MAX_IMAGE_PIXELS = limit."""
    old = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = limit
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                opener()
            except Image.DecompressionBombError:
                return "error"
        return "warning" if any(issubclass(w.category, Image.DecompressionBombWarning) for w in caught) else "ok"
    finally:
        Image.MAX_IMAGE_PIXELS = old


@pytest.mark.parametrize("limit", [None, 1000, 500, 300, 250, 200, 100, 99])
def test_pixel_limit_as_pillow_applies_it(limit):
    # 20 x 10 = 200 pixels: the same outcome as Pillow's own PNG plugin at every limit.
    buf = io.BytesIO()
    Image.new("L", (20, 10)).save(buf, "PNG")
    png = buf.getvalue()
    ras = ras_file(20, 10, 8, bytes(200))
    ours = limit_outcome(200, limit, lambda: Image.open(io.BytesIO(ras)))
    theirs = limit_outcome(200, limit, lambda: Image.open(io.BytesIO(png)))
    assert ours == theirs
    assert limit_outcome(200, limit, lambda: kfrasu.open(io.BytesIO(ras))) == theirs


@pytest.mark.parametrize("type_", [1, 2], ids=["plain", "run-length"])
def test_a_huge_claim_is_refused_before_memory_is_taken(type_):
    # 44 bytes that claim 65535 x 65535 at 32 bits. A run-length load takes a
    # block for the whole image it claims (17 GB here, refused by the kernel
    # as no memory): Image.open refuses the size before any load is made.
    data = ras_file(65535, 65535, 32, bytes(12), type_=type_)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BytesIO(data))
    with pytest.raises(Image.DecompressionBombError):
        kfrasu.open(io.BytesIO(data))


TRUNCATED = [("plain", 1), ("run-length", 2)]


@pytest.mark.parametrize("label,type_", TRUNCATED, ids=[c[0] for c in TRUNCATED])
def test_truncated_files(label, type_):
    w, h = 10, 6
    rows = plain_rows(w, h, 8, lambda x, y: 1 + x + 10 * y)
    whole = ras_file(w, h, 8, rows, type_=type_)
    cut = whole[: 32 + len(rows) // 2]
    with pytest.raises(OSError) as e:
        Image.open(io.BytesIO(cut)).load()
    assert "truncated" in str(e.value) and "LOAD_TRUNCATED_IMAGES" in str(e.value)
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    try:
        im = Image.open(io.BytesIO(cut))
        im.load()
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = False
    # What is there, then zeros: rasconv's --partial.
    assert same_pixels(im, rasconv_decode_bytes(cut, partial=True))
    assert im.getpixel((0, 0)) == 1 and im.getpixel((w - 1, h - 1)) == 0


def test_garbage_after_the_signature_never_crashes():
    # Random headers and bytes after the signature, in this process: each
    # opens and loads, or raises OSError; none crashes.
    rng = random.Random(19)
    outcomes = set()
    for i in range(400):
        fields = [rng.choice([0, 1, 2, 3, 4, 7, 8, 16, 24, 32, 33, 255, 0xFFFF, 0x10001, rng.getrandbits(32)])
                  for _ in range(7)]
        fields[0] = rng.randint(0, 70)   # width
        fields[1] = rng.randint(0, 40)   # height
        body = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 3000)))
        data = (b"\x59\xa6\x6a\x95" + b"".join(f.to_bytes(4, "big") for f in fields) + body)[: rng.randint(4, 3100)]
        try:
            im = Image.open(io.BytesIO(data))
            im.load()
            outcomes.add("loaded")
        except OSError:
            outcomes.add("refused")
    assert outcomes == {"loaded", "refused"}


def test_file_objects_in(tmp_path):
    data = small_file(33, 7, 24)
    path = tmp_path / "f.ras"
    path.write_bytes(data)
    ref = Image.open(path)
    ref.load()
    with open(path, "rb") as f:
        assert Image.open(f).tobytes() == ref.tobytes()
    assert Image.open(io.BytesIO(data)).tobytes() == ref.tobytes()
    # A pipe: Pillow holds what it reads of a stream that cannot seek.
    r, w = os.pipe()
    writer = subprocess.Popen(["cat", str(path)], stdout=w)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        assert Image.open(f).tobytes() == ref.tobytes()
    writer.wait()
