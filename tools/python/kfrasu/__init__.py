"""Sun Raster files through the Kfrasu module.

    import kfrasu.pillow            # Pillow opens and saves .ras files through the module
    im = kfrasu.open("a.ras", alpha=True)
    kfrasu.info("a.ras")            # what `rasconv info --json` says of the file
    kfrasu.check("a.ras")           # the problems `rasconv check` reports
"""
import builtins
import json
import os
import stat

from . import _kfrasu

__all__ = ["open", "info", "check"]


def _source(obj):
    """What the extension reads: a descriptor of a regular file read from its
    start, or the bytes of anything else (read from where it stands). Returns
    (source, file to close or None, name)."""
    if isinstance(obj, (str, bytes, os.PathLike)):
        f = builtins.open(obj, "rb")
        try:
            if stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return f.fileno(), f, os.fsdecode(obj)
            return f.read(), f, os.fsdecode(obj)
        except BaseException:
            f.close()
            raise
    name = getattr(obj, "name", None)
    name = name if isinstance(name, str) else None
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return obj, None, None
    fd = _regular_fd_at_start(obj)
    if fd is not None:
        return fd, None, name
    return obj.read(), None, name


def _regular_fd_at_start(fp):
    """The descriptor of a file object over a regular file that stands at its
    start (the kernel reads the file by its descriptor's name), else None."""
    try:
        fd = fp.fileno()
        if not stat.S_ISREG(os.fstat(fd).st_mode) or fp.tell() != 0:
            return None
    except (AttributeError, OSError, ValueError):
        return None
    return fd


def info(path_or_file, verbose=False):
    """fltInfo's description of a Sun Raster file as a dict with the keys and
    values of `rasconv info --json` (file, width, height, depth, format,
    compression, formatName, imageSize; with verbose, also header, layout and
    problems as `--verbose` adds them). A file the module refuses raises
    OSError with its status and message."""
    source, closing, name = _source(path_or_file)
    try:
        described = json.loads(_kfrasu.info(source, bool(verbose)))
    finally:
        if closing:
            closing.close()
    return {"file": name, **described}


def check(path_or_file):
    """The problems `rasconv check` reports of a file, as dicts with the keys
    severity ("error" or "note"), code and text; empty when there is none."""
    source, closing, _ = _source(path_or_file)
    try:
        _, problems = _kfrasu.check(source)
    finally:
        if closing:
            closing.close()
    return json.loads(problems)


def open(fp, alpha=False):
    """Opens a Sun Raster file as a Pillow image read through the module
    (kfrasu.pillow's), with the pad byte of 32-bit files as alpha (mode RGBA)
    when alpha is true. Pillow's limit on pixels applies as in Image.open."""
    from . import pillow

    return pillow.open(fp, alpha=alpha)
