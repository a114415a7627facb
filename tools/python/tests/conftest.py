"""Shared pieces of the kfrasu tests: the tools (from CTest's environment),
the sample images, rasconv's decode as the reference, and a builder of
small Sun Raster files."""
import io
import os
import shutil
import struct
import subprocess
import sys

import pytest

if os.environ.get("KFRASU_SITE") and os.environ["KFRASU_SITE"] not in sys.path:
    sys.path.insert(0, os.environ["KFRASU_SITE"])

RASCONV = os.environ.get("KFRASU_RASCONV", "rasconv")
SAMPLES = os.environ.get("KFRASU_SAMPLES", "make_samples")
SOURCE = os.environ.get("KFRASU_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
MAGIC = 0x59A66A95


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, **kw)


def need(tool):
    """The path of a peer tool; a missing one fails the test (CI installs them all)."""
    path = shutil.which(tool) if not os.path.isabs(tool) else (tool if os.path.exists(tool) else None)
    assert path, "%s is not installed (scripts/install-deps.sh installs it)" % tool
    return path


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    """make_samples' images at an odd size (every depth but 1 needs row padding)."""
    d = tmp_path_factory.mktemp("samples")
    p = run(SAMPLES, d, "--size", "61x37", "--pnm")
    assert p.returncode == 0, p.stderr
    return d


def rasconv(*args, **kw):
    return run(RASCONV, *args, **kw)


def rasconv_decode(path, alpha=False, partial=False):
    """rasconv decode of a file as a Pillow image (read from its PNG), or the
    error message."""
    from PIL import Image

    args = ["decode", "--format", "png"] + (["--alpha"] if alpha else []) + (["--partial"] if partial else [])
    p = rasconv(*args, path, "-")
    if p.returncode != 0:
        return p.stderr.decode("utf-8", "replace")
    im = Image.open(io.BytesIO(p.stdout))
    im.load()
    return im


def same_pixels(im, ref):
    """Mode and pixels alike (a P image's colors through its palette)."""
    assert im.size == ref.size
    assert im.mode == ref.mode, (im.mode, ref.mode)
    if im.mode == "P":
        return im.convert("RGB").tobytes() == ref.convert("RGB").tobytes()
    return im.tobytes() == ref.tobytes()


def ras_file(width, height, depth, data, type_=1, map_type=0, colormap=b"", length=None):
    """A Sun Raster file from its fields and bytes (data as stored)."""
    if length is None:
        length = len(data) if type_ != 0 else 0
    head = struct.pack(">8I", MAGIC, width, height, depth, length, type_, map_type, len(colormap))
    return head + colormap + data


def plain_rows(width, height, depth, pixel):
    """Rows of a plain file padded to an even byte count, each byte pixel(x, y)."""
    row = (width * depth + 7) // 8
    padded = row + (row & 1)
    return bytes(pixel(x, y) if x < row else 0 for y in range(height) for x in range(padded))
