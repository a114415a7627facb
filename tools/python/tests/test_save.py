"""Saving through the plugin: every mode, plain and run-length, read back by
rasttopnm and FFmpeg where each reads it (alpha by rasconv decode --alpha);
the modes converted or refused; the extensions and file objects."""
import io
import os
import subprocess
import warnings

import pytest
from PIL import Image

import kfrasu
import kfrasu.pillow
from conftest import need, rasconv_decode, run


def source_images(samples):
    """One image of every mode that is written as it is."""
    photo = Image.open(samples / "photo.png").convert("RGB")
    alpha = Image.open(samples / "alpha.png").convert("RGBA")
    colors = Image.open(samples / "colors16.png")
    if colors.mode != "P":
        colors = colors.convert("P", palette=Image.ADAPTIVE, colors=16)
    palette = Image.open(samples / "palette.png").convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=200)
    gray = Image.open(samples / "gray.png").convert("L")
    bilevel = Image.open(samples / "bilevel.png").convert("1")
    return {"1": bilevel, "L": gray, "P": palette, "P16": colors, "RGB": photo, "RGBA": alpha}


# (name, image key, save options, depth written)
CASES = [
    ("1", "1", {}, 1),
    ("L", "L", {}, 8),
    ("P", "P", {}, 8),
    ("P bits=4", "P16", {"bits": 4}, 4),
    ("P bits=8 of 16 colors", "P16", {}, 8),
    ("RGB", "RGB", {}, 24),
    ("RGBA", "RGBA", {}, 32),
]


def peer_pixels(reader, path):
    """A peer's reading of a file as a Pillow image in RGB, or None when it refuses."""
    if reader == "rasttopnm":
        p = run(need("rasttopnm"), path)
    else:
        p = run(need("ffmpeg"), "-v", "error", "-i", path, "-f", "image2pipe", "-c:v", "ppm", "-")
    if p.returncode != 0 or not p.stdout:
        return None
    return Image.open(io.BytesIO(p.stdout)).convert("RGB")


@pytest.mark.parametrize("rle", [False, True])
@pytest.mark.parametrize("name,key,options,depth", CASES, ids=[c[0] for c in CASES])
def test_every_mode_read_back_by_peers(samples, tmp_path, name, key, options, depth, rle):
    im = source_images(samples)[key]
    path = tmp_path / "out.ras"
    im.save(path, rle=rle, **options)
    described = kfrasu.info(path)
    assert described["depth"] == depth
    assert described["formatName"].startswith("RAS_RLE" if rle else "RAS (")
    expected_rgb = im.convert("RGB").tobytes()
    # Back through the plugin: the same mode and pixels.
    back = kfrasu.open(path, alpha=im.mode == "RGBA")
    assert back.mode == ("P" if im.mode == "P" else im.mode)
    assert back.convert("RGB").tobytes() == expected_rgb
    if im.mode == "P" and depth == 8:
        # Indices and palette as they were.
        assert back.tobytes() == im.tobytes()
        assert back.getpalette()[:48] == im.getpalette()[:48]
    if im.mode == "RGBA":
        ref = rasconv_decode(path, alpha=True)
        assert not isinstance(ref, str), ref
        assert ref.mode == "RGBA" and ref.tobytes() == im.tobytes()
    readers = 0
    for reader in ("rasttopnm", "ffmpeg"):
        if reader == "rasttopnm" and depth == 4:
            continue  # rasttopnm reads no 4-bit file
        got = peer_pixels(reader, path)
        if reader == "ffmpeg" and got is None and depth in (4, 32):
            continue  # ffmpeg reads neither
        assert got is not None, "%s refused %s" % (reader, name)
        assert got.tobytes() == expected_rgb, "%s reads other pixels of %s" % (reader, name)
        readers += 1
    print("read back by %d peers" % readers)
    assert readers >= {1: 2, 8: 2, 24: 2}.get(depth, 1 if depth == 32 else 0)


def test_p_at_fewer_bits_than_its_indices_maps_its_colors(tmp_path):
    # Indices 200 and 201 of two colors: at 1 bit the colors stay, the indices change.
    im = Image.new("P", (5, 3), 200)
    pal = [0] * 768
    pal[600:606] = [10, 20, 30, 200, 100, 50]
    im.putpalette(pal)
    im.putpixel((2, 1), 201)
    path = tmp_path / "p1.ras"
    im.save(path, bits=1)
    assert kfrasu.info(path)["depth"] == 1
    assert Image.open(path).convert("RGB").tobytes() == im.convert("RGB").tobytes()


CONVERTED = [
    # (mode, how the image is made, depth written)
    ("LA", lambda: Image.merge("LA", (Image.linear_gradient("L").resize((9, 4)),
                                      Image.linear_gradient("L").resize((9, 4)).rotate(90))), 32),
    ("PA", lambda: Image.new("RGBA", (9, 4), (10, 200, 30, 77)).convert("PA"), 32),
    ("RGBX", lambda: Image.new("RGB", (9, 4), (1, 2, 3)).convert("RGBX"), 24),
]


@pytest.mark.parametrize("mode,make,depth", CONVERTED, ids=[c[0] for c in CONVERTED])
def test_modes_written_without_loss_in_another_form(tmp_path, mode, make, depth):
    im = make()
    assert im.mode == mode
    path = tmp_path / "c.ras"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        im.save(path)
    assert kfrasu.info(path)["depth"] == depth
    target = "RGBA" if depth == 32 else "RGB"
    back = kfrasu.open(path, alpha=True).convert(target)
    assert back.tobytes() == im.convert(target).tobytes()


def test_p_with_transparency_keeps_it_in_32_bits(tmp_path):
    im = Image.new("P", (4, 2), 1)
    im.putpalette([0, 0, 0, 255, 0, 0] + [0] * 762)
    im.putpixel((0, 0), 0)
    im.info["transparency"] = 0
    path = tmp_path / "t.ras"
    im.save(path)
    back = kfrasu.open(path, alpha=True)
    assert back.mode == "RGBA"
    assert back.getpixel((0, 0))[3] == 0 and back.getpixel((1, 0)) == (255, 0, 0, 255)


@pytest.mark.parametrize("mode", ["I;16", "I", "F", "CMYK"])
def test_modes_that_would_lose_data_are_refused(tmp_path, mode):
    im = Image.new(mode, (3, 3))
    path = tmp_path / "x.ras"
    with pytest.raises(OSError, match="cannot write mode %s as SUN" % mode.replace(";", ";")):
        im.save(path)


def test_bits_is_for_p_only(tmp_path):
    with pytest.raises(ValueError):
        Image.new("RGB", (3, 3)).save(tmp_path / "x.ras", bits=8)
    with pytest.raises(ValueError):
        Image.new("P", (3, 3)).save(tmp_path / "x.ras", bits=2)


def test_every_extension_and_format_name(tmp_path):
    im = Image.new("RGB", (7, 3), (9, 99, 199))
    for ext in (".ras", ".sun", ".rs", ".im1", ".im8", ".im24", ".im32"):
        path = tmp_path / ("x" + ext)
        im.save(path)
        assert path.read_bytes()[:4] == b"\x59\xa6\x6a\x95", ext
    buf = io.BytesIO()
    im.save(buf, format="SUN", rle=True)
    assert Image.open(io.BytesIO(buf.getvalue())).tobytes() == im.tobytes()
    assert kfrasu.info(io.BytesIO(buf.getvalue()))["formatName"].startswith("RAS_RLE")


def test_file_objects_out(tmp_path):
    im = Image.new("L", (11, 5), 77)
    im.putpixel((3, 3), 1)
    expected = tmp_path / "ref.ras"
    im.save(expected)
    want = expected.read_bytes()
    buf = io.BytesIO()
    im.save(buf, format="SUN")
    assert buf.getvalue() == want
    with open(tmp_path / "f.ras", "wb") as f:
        im.save(f, format="SUN")
    assert (tmp_path / "f.ras").read_bytes() == want
    r, w = os.pipe()
    reader = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.PIPE)
    os.close(r)
    with os.fdopen(w, "wb") as f:
        im.save(f, format="SUN")
    assert reader.communicate()[0] == want


def test_too_big_for_the_format_is_refused(tmp_path):
    with pytest.raises(OSError, match="cannot be written as SUN"):
        kfrasu.pillow._kfrasu.encode(1, 70000, 1, bytes(70000), 0, None, 8, False, None, None)
