"""Pillow plugin: Sun Raster files read and written through the Kfrasu module.

Importing it registers, for format "SUN", an opener that takes over from
Pillow's own Sun Raster reader and a saver for .ras .sun .rs .im1 .im8 .im24
.im32. Image.open reads the header and map only; load() decodes through the
module. register(alpha=True) makes 32-bit files open as RGBA.
"""
import builtins
import os
import struct

from PIL import Image, ImageFile, ImagePalette

# Pillow's own reader registers format "SUN" when its module is imported, and
# Image.init() imports every plugin on first use of a format it has not
# preloaded. Imported here first, so that its registration has run and ours,
# made below, replaces it for good.
from PIL import SunImagePlugin  # noqa: F401

from . import _kfrasu

__all__ = ["SunRasterImageFile", "register", "open"]

_MAGIC = b"\x59\xa6\x6a\x95"
_RMT_EQUAL_RGB = 1
_FORMAT_RAS_RLE = 288  # fltInfo's format of run-length files
EXTENSIONS = [".ras", ".sun", ".rs", ".im1", ".im8", ".im24", ".im32"]

_MODES = {
    _kfrasu.BILEVEL: "1",
    _kfrasu.GRAY: "L",
    _kfrasu.INDEXED: "P",
    _kfrasu.RGB: "RGB",
    _kfrasu.RGBA: "RGBA",
}
# The rows of the module's host in their own form (for a Pillow whose image
# memory cannot be reached), as Pillow's raw modes.
_RAWMODES = {_kfrasu.BILEVEL: "1;I", _kfrasu.GRAY: "L", _kfrasu.RGB: "RGB", _kfrasu.RGBA: "RGBA"}

_default_alpha = False


def _accept(prefix):
    return prefix[:4] == _MAGIC


def _header_and_map(fp):
    """The 32 header bytes and the map the module reads after them (an
    RMT_EQUAL_RGB map of ras_maplength bytes; the low 16 bits of each field)."""
    head = fp.read(32)
    if not _accept(head):
        raise SyntaxError("not a Sun Raster file")
    if len(head) == 32:
        map_type, map_length = struct.unpack(">H", head[26:28])[0], struct.unpack(">H", head[30:32])[0]
        if map_type == _RMT_EQUAL_RGB and map_length:
            head += fp.read(map_length)
    return head


def _regular_fd(fp):
    try:
        fd = fp.fileno()
        st = os.fstat(fd)
    except (AttributeError, OSError, ValueError):
        return None
    import stat

    return fd if stat.S_ISREG(st.st_mode) else None


class SunRasterImageFile(ImageFile.ImageFile):
    format = "SUN"
    format_description = "Sun Raster (Kfrasu module)"

    def __init__(self, fp=None, filename=None, alpha=None):
        self._alpha = _default_alpha if alpha is None else bool(alpha)
        super().__init__(fp, filename)

    def _open(self):
        head = _header_and_map(self.fp)
        # The module's refusal is an OSError: a SyntaxError would have Pillow
        # try the other plugins and lose the module's message.
        # A load allocates for the whole image the header claims: one that
        # Image.open would refuse as a decompression bomb is not probed.
        limit = 2 * Image.MAX_IMAGE_PIXELS if Image.MAX_IMAGE_PIXELS else 0
        width, height, depth, fmt, compression, kind, index_bits, palette = _kfrasu.describe(head, self._alpha, limit)
        self._size = (width, height)
        if kind is None:
            Image._decompression_bomb_check(self._size)  # raises DecompressionBombError
            raise OSError("image of %dx%d pixels is over the limit" % self._size)
        self.mode = _MODES[kind]
        self._kind = kind
        self._index_bits = index_bits
        if palette is not None:
            self.palette = ImagePalette.raw("RGB", palette)
        self.info["compression"] = "rle" if fmt == _FORMAT_RAS_RLE else "raw"
        self.info["bits"] = depth
        self._pending = True
        self.tile = []

    def _source(self):
        """The file to decode: its descriptor when it is a regular file (read
        from its start, as Image.open reads it), else its bytes."""
        fd = _regular_fd(self.fp)
        if fd is not None:
            return fd
        self.fp.seek(0)
        return self.fp.read()

    def load(self):
        if not self._pending:
            return Image.Image.load(self)
        if self.fp is None:
            raise OSError("cannot load this image: its file is closed")
        partial = bool(ImageFile.LOAD_TRUNCATED_IMAGES)
        self.load_prepare()
        source = self._source()
        width, height = self.size
        try:
            if _DIRECT and hasattr(self.im, "unsafe_ptrs"):
                rows = dict(self.im.unsafe_ptrs)["image"]
                _kfrasu.decode(source, self._alpha, partial, rows, width, height, self._kind)
            else:
                _, data = _kfrasu.decode(source, self._alpha, partial, None, width, height, self._kind)
                rawmode = _RAWMODES.get(self._kind) or ("P" if self._index_bits == 8 else "P;%d" % self._index_bits)
                self.frombytes(data, "raw", rawmode)
        except OSError as e:
            raise OSError(_pillow_words(str(e))) from None
        self._pending = False
        self.readonly = 0
        if self._exclusive_fp and self._close_exclusive_fp_after_loading:
            self.fp.close()
        self.fp = None
        self.load_end()
        return Image.Image.load(self)


# Rows straight into the image's memory (Pillow's row table); off only to
# test the other way.
_DIRECT = True


def _pillow_words(message):
    # The host names rasconv's option for a partial decode; Pillow's is a flag.
    return message.replace(
        "(--partial decodes what is there, the rest as 0)",
        "(ImageFile.LOAD_TRUNCATED_IMAGES = True decodes what is there, the rest as 0)",
    )


def open(fp, alpha=False):
    """Image.open for Sun Raster files alone, with alpha chosen per call."""
    exclusive = isinstance(fp, (str, bytes, os.PathLike))
    filename = os.fsdecode(fp) if exclusive else ""
    f = builtins.open(fp, "rb") if exclusive else fp
    try:
        try:
            f.seek(0)
        except (AttributeError, OSError):
            import io

            f = io.BytesIO(f.read())
        im = SunRasterImageFile(f, filename, alpha=alpha)
        im._exclusive_fp = exclusive
        Image._decompression_bomb_check(im.size)
        return im
    except SyntaxError as e:
        if exclusive:
            f.close()
        raise Image.UnidentifiedImageError("cannot identify image file %r: %s" % (filename or fp, e)) from None
    except BaseException:
        if exclusive:
            f.close()
        raise


# ---------------------------------------------------------------- saving

def _indices_fit(im, bits):
    lo, hi = im.getextrema()
    return hi < (1 << bits)


def _palette_of(im):
    pal = im.getpalette("RGB") or []
    return bytes(pal) + bytes(768 - len(pal)) if len(pal) < 768 else bytes(pal[:768])


def _save(im, fp, filename):
    info = im.encoderinfo
    rle = bool(info.get("rle", False))
    bits = info.get("bits")
    mode = im.mode
    if bits is not None and mode != "P":
        raise ValueError("bits=%r is for mode P; mode %s is written at its own depth" % (bits, mode))
    if mode == "P" and "transparency" in im.info:
        # A map holds no transparency: 32 bits keep it.
        im, mode = im.convert("RGBA"), "RGBA"
    elif mode in ("LA", "PA", "RGBa"):
        im, mode = im.convert("RGBA"), "RGBA"
    elif mode == "RGBX":
        im, mode = im.convert("RGB"), "RGB"
    w, h = im.size
    if mode == "1":
        args = (1, w, h, im.convert("L").tobytes(), 0, None, 1)
    elif mode == "L":
        args = (1, w, h, im.tobytes(), 0, None, 8)
    elif mode == "P":
        depth = 8 if bits is None else int(bits)
        if depth not in (1, 4, 8):
            raise ValueError("bits must be 1, 4 or 8 for mode P, not %r" % (bits,))
        if depth == 8 or _indices_fit(im, depth):
            raw = "P" if depth == 8 else "P;%d" % depth
            args = (3, w, h, im.tobytes("raw", raw), depth, _palette_of(im), depth)
        else:
            # More indices than the depth holds: its colors are mapped (or
            # reduced) to a palette of that depth.
            args = (3, w, h, im.convert("RGB").tobytes(), 0, None, depth)
    elif mode in ("RGB", "RGBA"):
        depth = 24 if mode == "RGB" else 32
        im.load()
        if _DIRECT and hasattr(im.im, "unsafe_ptrs"):
            # The rows read where they lie, 4 bytes a pixel (RGB's fourth unused).
            rows = dict(im.im.unsafe_ptrs)["image"]
            _write(fp, (4, w, h, b"", 0, None, depth, rle, rows), im)
            return
        args = (3 if mode == "RGB" else 4, w, h, im.tobytes(), 0, None, depth)
    else:
        raise OSError("cannot write mode %s as SUN" % mode)
    _write(fp, args + (rle, None), im)


def _write(fp, args, im):
    """Encodes straight into a file Pillow has just made (a regular file,
    empty, written from its start), else into bytes handed to fp.write. im is
    held until the rows are read."""
    fd = _regular_fd(fp)
    if fd is not None:
        try:
            fresh = fp.tell() == 0 and os.fstat(fd).st_size == 0
        except (OSError, ValueError):
            fresh = False
        if fresh:
            fp.flush()
            _kfrasu.encode(*args, fd)
            # Where a further write would go: after the file.
            fp.seek(0, os.SEEK_END)
            return
    fp.write(_kfrasu.encode(*args, None))


def register(alpha=False):
    """Registers the opener and saver for format "SUN" (import does it with
    alpha False); alpha True opens 32-bit files as RGBA."""
    global _default_alpha
    _default_alpha = bool(alpha)
    Image.register_open(SunRasterImageFile.format, SunRasterImageFile, _accept)
    Image.register_save(SunRasterImageFile.format, _save)
    Image.register_extensions(SunRasterImageFile.format, EXTENSIONS)
    Image.register_mime(SunRasterImageFile.format, "image/x-sun-raster")


register()
