"""rasconv with the user's files and with hostile input: groups of
test_rasconv.py (which holds the helpers and runs them).

  files    an output never harms an input, a device or a file it replaces
  bounds   the file must hold its image, limits, streams as streams
  parsers  PNM and PAM as netpbm reads them, PNG CRCs and chunk limits
  cli      exit codes, options, names as bytes, warnings and progress
"""
import io
import json
import os
import pty
import resource
import select
import stat
import struct
import subprocess
import threading
import time
import zlib

from PIL import Image

T = None  # the test_rasconv module (check, rasconv, pixels, ...)


def sha(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def tool(*args, stdin=None, stdout=subprocess.PIPE, cwd=None, user=None, timeout=120, limit_as=None, env=None):
    """Runs rasconv; a dict of returncode, stdout, stderr (timeout: returncode None)."""
    cmd = [T.ARGS.rasconv] + [a if isinstance(a, bytes) else str(a) for a in args]
    if user:
        cmd = ["setpriv", "--reuid=%s" % user, "--regid=nogroup", "--clear-groups"] + cmd

    if limit_as and not runs_within(limit_as):
        # A sanitizer build reserves more address space than that at start.
        T.SKIPS.append("rasconv does not start with its address space held to %d MiB: the cases run without" %
                       (limit_as >> 20))
        limit_as = None

    def limits():
        if limit_as:
            resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))

    try:
        p = subprocess.run(cmd, input=stdin if isinstance(stdin, bytes) else None,
                           stdin=None if isinstance(stdin, bytes) or stdin is None else stdin,
                           stdout=stdout, stderr=subprocess.PIPE, cwd=cwd, timeout=timeout,
                           preexec_fn=limits, env=env)
        return {"rc": p.returncode, "out": p.stdout or b"", "err": p.stderr.decode(errors="replace")}
    except subprocess.TimeoutExpired as e:
        return {"rc": None, "out": b"", "err": "timed out after %ss" % timeout}


_RUNS_WITHIN = {}


def runs_within(limit):
    """Whether rasconv starts at all with its address space held to limit bytes."""
    if limit not in _RUNS_WITHIN:
        p = subprocess.run([T.ARGS.rasconv, "--version"], capture_output=True,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        _RUNS_WITHIN[limit] = p.returncode == 0
    return _RUNS_WITHIN[limit]


def peak_rss(*args, stdin_path=None):
    """(returncode, peak resident KiB) of one rasconv run, measured in a fresh child;
    standard input is stdin_path through a pipe."""
    code = ("import resource,subprocess,sys\n"
            "cat=subprocess.Popen(['cat',sys.argv[1]],stdout=subprocess.PIPE) if sys.argv[1] else None\n"
            "p=subprocess.run(sys.argv[2:],stdin=cat.stdout if cat else subprocess.DEVNULL,"
            "stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL)\n"
            "cat and cat.wait()\n"
            "print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    p = subprocess.run(["/usr/bin/python3", "-c", code, stdin_path or "", T.ARGS.rasconv] + [str(a) for a in args],
                       capture_output=True, text=True)
    rc, kib = p.stdout.split()
    return int(rc), int(kib)


def ras_header(width, height, depth, length, rtype, maptype=0, maplength=0):
    return struct.pack(">8I", 0x59A66A95, width, height, depth, length, rtype, maptype, maplength)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_file(width, height, color_type, bit_depth, raw_rows, extra=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra +
            png_chunk(b"IDAT", zlib.compress(raw_rows)) + png_chunk(b"IEND", b""))


# ---------------------------------------------------------------- files

def group_files(work):
    odd, _ = T.make_samples(work)
    root = os.geteuid() == 0
    # Ordinary users: the one running the test, and nobody when that is root.
    users = [None] + (["nobody"] if root else [])
    if not root:
        T.SKIPS.append("not root: the root cases of item 2 (owner kept, read-only opened, device nodes) are not run")
    src_png = os.path.join(odd, "drawing.png")
    for user in users:
        d = os.path.join(work, "files_%s" % (user or "me"))
        os.mkdir(d)
        os.chmod(d, 0o777)
        os.chmod(work, 0o755)
        ras = os.path.join(d, "good.ras")
        T.rasconv("encode", "-q", "--depth", "8", src_png, ras)
        png = write(os.path.join(d, "good.png"), sha(src_png))
        for f in (ras, png):
            os.chmod(f, 0o644)
        as_root = root and user is None
        tag = "as %s" % ("root" if as_root else (user or "this user"))
        good_ras, good_png = sha(ras), sha(png)

        # 1. An output that is one of the inputs, by any name, is refused before any work.
        def reset():
            write(ras, good_ras)
            write(png, good_png)
        os.link(ras, os.path.join(d, "hard.png"))
        os.symlink("good.ras", os.path.join(d, "link.png"))
        os.link(png, os.path.join(d, "hard.ras"))
        os.symlink("good.png", os.path.join(d, "link.ras"))
        for f in ("hard.png", "hard.ras"):
            os.chmod(os.path.join(d, f), 0o666)
        os.chmod(d, 0o777)
        # (--force: a name of another format is otherwise refused before the outputs are checked)
        same = [
            ("decode", [ras, ras, "--format", "png", "--force"]),
            ("decode", [ras, os.path.join(d, ".", "good.ras"), "--format", "png", "--force"]),
            ("decode", ["good.ras", "./good.ras", "--format=png", "--force"]),
            ("decode", [ras, os.path.join(d, "hard.png")]),
            ("decode", [ras, os.path.join(d, "link.png")]),
            ("decode", ["good.ras", "good.png", "--out-dir", ".", "--format", "png"]),  # the batch writes ./good.png, a later input
            ("encode", [png, os.path.join(d, "hard.ras")]),
            ("encode", [png, os.path.join(d, "link.ras")]),
            ("encode", ["good.png", "good.ras", "--out-dir", "."]),  # ./good.ras is the other input
        ]
        for cmd, args in same:
            reset()
            p = tool(cmd, *args, cwd=d, user=user)
            T.check(p["rc"] == 1 and "is the input" in p["err"] and sha(ras) == good_ras and sha(png) == good_png,
                    "%s: %s %s onto its own input: rc %s, %r, input kept %s" %
                    (tag, cmd, args, p["rc"], p["err"], (sha(ras) == good_ras, sha(png) == good_png)))
        T.check(os.path.islink(os.path.join(d, "link.png")), "%s: the link to the input was replaced" % tag)
        reset()

        # 2. Devices, FIFOs and standard output are written into, never replaced.
        # As root, copies of /dev/null, /dev/full and /dev/stdout in the test's own
        # directory: a tool that replaced them (as rasconv once did) must not
        # harm the machine's.
        if as_root:
            os.mknod(os.path.join(d, "null.out"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(os.path.join(d, "full.out"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
            os.symlink("/proc/self/fd/1", os.path.join(d, "stdout.out"))
            null, full, stdout = (os.path.join(d, n) for n in ("null.out", "full.out", "stdout.out"))
        else:
            null, full, stdout = "/dev/null", "/dev/full", "/dev/stdout"
        for cmd, inp, magic in (("decode", ras, b"P6"), ("encode", png, b"\x59\xa6\x6a\x95")):
            p = tool(cmd, inp, null, user=user)
            T.check(p["rc"] == 0 and stat.S_ISCHR(os.stat(null).st_mode),
                    "%s: %s into a null device: rc %s %r, still a device %s" %
                    (tag, cmd, p["rc"], p["err"], stat.S_ISCHR(os.stat(null).st_mode)))
            p = tool(cmd, inp, full, user=user)
            T.check(p["rc"] == 1 and "No space left" in p["err"] and stat.S_ISCHR(os.stat(full).st_mode),
                    "%s: %s into a full device: rc %s %r" % (tag, cmd, p["rc"], p["err"]))
            fifo = os.path.join(d, "fifo.%s" % ("png" if cmd == "decode" else "ras"))
            os.mkfifo(fifo)
            os.chmod(fifo, 0o666)
            got = []
            reader = threading.Thread(target=lambda: got.append(sha(fifo)))
            reader.start()
            p = tool(cmd, inp, fifo, user=user, timeout=30)
            reader.join(10)
            data = got[0] if got else b""
            T.check(p["rc"] == 0 and stat.S_ISFIFO(os.stat(fifo).st_mode) and data[:4] in (b"\x89PNG", magic),
                    "%s: %s into a FIFO: rc %s %r, read %r" % (tag, cmd, p["rc"], p["err"], data[:8]))
            os.unlink(fifo)
            p = tool(cmd, inp, stdout, user=user)
            T.check(p["rc"] == 0 and p["out"][:len(magic)] == magic and os.path.islink(stdout),
                    "%s: %s to %s: rc %s %r, wrote %r" % (tag, cmd, stdout, p["rc"], p["err"], p["out"][:8]))
        leftovers = [f for f in os.listdir(d) if ".rasconv-" in f]
        T.check(not leftovers, "%s: temporary files left: %s" % (tag, leftovers))

        # A replaced regular file keeps its mode (and owner, as root); a link is written through.
        for cmd, inp, out in (("decode", ras, "kept.png"), ("encode", png, "kept.ras")):
            target = write(os.path.join(d, out), b"old")
            os.chmod(target, 0o640)
            if root:
                os.chown(target, 65534, 65534)  # nobody's, so that nobody may write it too
            before = os.stat(target)
            p = tool(cmd, inp, target, user=user)
            after = os.stat(target)
            T.check(p["rc"] == 0 and sha(target) != b"old" and stat.S_IMODE(after.st_mode) == 0o640 and
                    (not root or (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)),
                    "%s: %s over a 0640 file: rc %s %r, mode %o, owner %s (was %s)" %
                    (tag, cmd, p["rc"], p["err"], stat.S_IMODE(after.st_mode), (after.st_uid, after.st_gid),
                     (before.st_uid, before.st_gid)))
            link = os.path.join(d, "to_" + out)
            os.symlink(out, link)
            write(target, b"old")
            p = tool(cmd, inp, link, user=user)
            T.check(p["rc"] == 0 and os.path.islink(link) and sha(target) != b"old",
                    "%s: %s through a link: rc %s %r, still a link %s" % (tag, cmd, p["rc"], p["err"], os.path.islink(link)))
            # A read-only file: refused for an ordinary user, opened as root (as cp does).
            ro = write(os.path.join(d, "ro_" + out), b"read-only")
            os.chmod(ro, 0o444)
            p = tool(cmd, inp, ro, user=user)
            if as_root:
                T.check(p["rc"] == 0 and sha(ro) != b"read-only" and stat.S_IMODE(os.stat(ro).st_mode) == 0o444,
                        "%s: %s over a read-only file: rc %s %r" % (tag, cmd, p["rc"], p["err"]))
            else:
                T.check(p["rc"] == 1 and "Permission denied" in p["err"] and sha(ro) == b"read-only",
                        "%s: %s over a read-only file: rc %s %r" % (tag, cmd, p["rc"], p["err"]))
            # -n keeps every existing output.
            keep = write(os.path.join(d, "keep_" + out), b"keep")
            os.chmod(keep, 0o666)
            for target_path in (keep, null):
                p = tool(cmd, "-n", inp, target_path, user=user)
                T.check(p["rc"] == 1 and "no-clobber" in p["err"] and (target_path == null or sha(keep) == b"keep"),
                        "%s: %s -n onto %s: rc %s %r" % (tag, cmd, target_path, p["rc"], p["err"]))
            fresh = os.path.join(d, "fresh_" + out)
            p = tool(cmd, "--no-clobber", inp, fresh, user=user)
            T.check(p["rc"] == 0 and os.path.exists(fresh), "%s: %s -n to a new file: rc %s %r" % (tag, cmd, p["rc"], p["err"]))

    # 3. The output is checked before the input is read: the input here is a FIFO
    # nobody writes, which would hang a tool that opened it first.
    d = os.path.join(work, "order")
    os.mkdir(d)
    fifo = os.path.join(d, "in.ras")
    os.mkfifo(fifo)
    os.mkdir(os.path.join(d, "adir.png"))
    for args, rc, words in ((["decode", fifo, os.path.join(d, "missing", "x.png")], 1, "No such file or directory"),
                            (["decode", fifo, os.path.join(d, "adir.png")], 1, "is a directory"),
                            (["decode", fifo, os.path.join(d, "in.ras", "x.png")], 1, "Not a directory"),
                            (["encode", fifo, os.path.join(d, "out.png")], 2, "encode writes Sun Raster"),
                            (["encode", fifo, os.path.join(d, "out.ppm")], 2, "encode writes Sun Raster")):
        p = tool(*args, timeout=10)
        T.check(p["rc"] == rc and words in p["err"], "%s: rc %s, %r (want %d, %r)" % (args[2], p["rc"], p["err"], rc, words))

    # 4. Output names up to the longest a directory takes work (the temporary name is cut).
    ras = os.path.join(d, "good.ras")
    T.rasconv("encode", "-q", os.path.join(odd, "bilevel.png"), ras)
    for length in (240, 250, 255):
        name = os.path.join(d, "n" * (length - 4) + ".png")
        p = tool("decode", ras, name)
        T.check(p["rc"] == 0 and os.path.exists(name), "a %d-byte output name: rc %s %r" % (length, p["rc"], p["err"]))
        name = os.path.join(d, "n" * (length - 4) + ".ras")
        p = tool("encode", os.path.join(odd, "bilevel.png"), name)
        T.check(p["rc"] == 0 and os.path.exists(name), "a %d-byte encode output name: rc %s %r" % (length, p["rc"], p["err"]))

    # 5. An input that shrinks while it is read (big inputs are mapped) gives a read
    # error and leaves no temporary file. The input is cut as soon as the output's
    # temporary file appears, while the save still reads the mapped pixels.
    big = os.path.join(d, "big.ppm")
    w, h = 5000, 5000
    header = b"P6\n%d %d\n255\n" % (w, h)
    data = header + (bytes(range(256)) * (3 * w * h // 256 + 1))[:3 * w * h]
    seen = None
    for attempt in range(4):
        write(big, data)
        out = os.path.join(d, "big%d.ras" % attempt)
        proc = subprocess.Popen([T.ARGS.rasconv, "encode", "--rle", "--depth", "24", big, out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cut = False
        deadline = time.time() + 30
        while proc.poll() is None and time.time() < deadline:
            if any(".big%d.ras.rasconv-" % attempt in f for f in os.listdir(d)):
                os.truncate(big, 0)
                cut = True
                break
            time.sleep(0.0005)
        err = proc.communicate(timeout=60)[1].decode(errors="replace")
        if cut and proc.returncode != 0:
            seen = (proc.returncode, err, os.path.exists(out), [f for f in os.listdir(d) if ".rasconv-" in f])
            break
    T.check(seen is not None and seen[0] == 1 and "shrank" in seen[1] and not seen[2] and not seen[3],
            "an input cut while it is encoded: %s" % (seen,))


# ---------------------------------------------------------------- bounds

def tiff_file(width, height, compression, strip, rows_per_strip=None):
    """A gray 8-bit TIFF of one strip (or strips of rows_per_strip rows, strip being a list)."""
    strips = strip if isinstance(strip, list) else [strip]
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, [8]), (259, 3, [compression]), (262, 3, [1]),
               (273, 4, None), (277, 3, [1]), (278, 4, [rows_per_strip or height]), (279, 4, [len(x) for x in strips])]
    ifd_end = 8 + 2 + 12 * len(entries) + 4
    arrays = 8 * len(strips) if len(strips) > 1 else 0  # offsets and counts out of line
    data_at = ifd_end + arrays
    offsets = [data_at + sum(len(x) for x in strips[:i]) for i in range(len(strips))]
    out, extra = b"II*\0" + struct.pack("<IH", 8, len(entries)), b""
    for tag, kind, values in entries:
        values = offsets if values is None else values
        if len(values) == 1:
            out += struct.pack("<HHI", tag, kind, 1) + struct.pack("<HH" if kind == 3 else "<I", *(values + [0] * (kind == 3)))
        else:
            out += struct.pack("<HHII", tag, 4, len(values), ifd_end + len(extra))
            extra += struct.pack("<%dI" % len(values), *values)
    return out + struct.pack("<I", 0) + extra + b"".join(strips)


def progressive_jpeg(d):
    """A 16384 x 16384 progressive JPEG in full color (its coefficients alone take 1.5 GiB, past
    libjpeg-turbo's default bound) converts; a small one that claims that size is refused from
    its size, before the coefficients are allocated."""
    side = 16384
    small = io.BytesIO()
    Image.new("RGB", (64, 64), (200, 30, 30)).save(small, format="JPEG", progressive=True, subsampling=0)
    claim = bytearray(small.getvalue())
    sof = claim.index(b"\xff\xc2")
    claim[sof + 5:sof + 9] = struct.pack(">HH", side, side)
    src = write(os.path.join(d, "claims_16k.jpg"), bytes(claim))
    rc, kib = peak_rss("encode", src, src + ".ras")
    p = tool("encode", src, src + ".ras")
    T.check(rc == 1 and kib < 32 * 1024 and "truncated" in p["err"], "a %d-byte progressive JPEG claiming %dx%d: rc %d, "
            "peak %d KiB, %r" % (len(claim), side, side, rc, kib, p["err"]))
    if not T.shutil.which("pnmtojpeg"):
        T.SKIPS.append("no pnmtojpeg: the 16384 x 16384 progressive JPEG is not made")
        return
    big = os.path.join(d, "progressive_16k.jpg")
    with open(big, "wb") as out:
        maker = subprocess.Popen(["pnmtojpeg", "--progressive", "--sample=1x1,1x1,1x1"], stdin=subprocess.PIPE,
                                 stdout=out)
        maker.stdin.write(b"P6\n%d %d\n255\n" % (side, side))
        row = bytes(range(256)) * (3 * side // 256)
        for _ in range(side):
            maker.stdin.write(row)
        maker.stdin.close()
        maker.wait()
    p = tool("encode", "-q", big, "-", stdout=subprocess.DEVNULL, timeout=120)
    T.check(p["rc"] == 0, "a %d-byte progressive JPEG of %dx%d: rc %s %r" % (os.path.getsize(big), side, side, p["rc"], p["err"]))
    os.unlink(big)


def tiff_bombs(d):
    """Small TIFFs that claim 16384 x 16384: refused before the image is allocated, from what
    their strips can expand to (ZIP, LZW, PackBits) or from a first strip that does not decode
    (codecs with no such bound); true files of zeros at the codecs' best ratios still convert."""
    side = 16384
    small = io.BytesIO()
    Image.new("L", (64, 64)).save(small, format="TIFF", compression="tiff_lzw")
    im = Image.open(io.BytesIO(small.getvalue()))
    lzw_strip = small.getvalue()[im.tag_v2[273][0]:][:im.tag_v2[279][0]]
    bombs = [("zip", 8, zlib.compress(bytes(200000), 9), "strip 0 has"), ("lzw", 5, lzw_strip, "strip 0 has"),
             ("packbits", 32773, b"\x81\x00" * 60, "strip 0 has"), ("lzma", 34925, bytes(range(130)), "LZMA"),
             ("zstd", 50000, bytes(range(130)), "ZSTD"), ("jpeg", 7, b"\xff\xd8" + bytes(128), "JPEG")]
    for name, compression, strip, words in bombs:
        src = write(os.path.join(d, "bomb_%s.tif" % name), tiff_file(side, side, compression, strip))
        p = tool("encode", src, src + ".ras", limit_as=256 << 20, timeout=30)
        T.check(p["rc"] == 1 and words in p["err"] and "out of memory" not in p["err"] and not os.path.exists(src + ".ras"),
                "%d-byte %s TIFF bomb under 256 MiB: rc %s %r" % (os.path.getsize(src), name, p["rc"], p["err"]))
        rc, kib = peak_rss("encode", src, src + ".ras")
        T.check(rc == 1 and kib < 32 * 1024, "%s TIFF bomb: rc %d, peak %d KiB" % (name, rc, kib))
    w = 4096
    rows = [zlib.compress(bytes(w * 256), 9) for _ in range(w // 256)]
    packbits = [(b"\x81\x00" * (w // 128)) * 256 for _ in range(w // 256)]  # 128 zeros in 2 bytes, the best it does
    for name, compression, strips in (("zip", 8, rows), ("packbits", 32773, packbits)):
        src = write(os.path.join(d, "zeros_%s.tif" % name), tiff_file(w, w, compression, strips, 256))
        p = tool("encode", "-q", src, src + ".ras")
        T.check(p["rc"] == 0 and os.path.exists(src + ".ras"), "zeros in %s (%d bytes): rc %s %r"
                % (name, os.path.getsize(src), p["rc"], p["err"]))
    zeros = os.path.join(d, "zeros_lzw.tif")
    Image.new("L", (w, w)).save(zeros, compression="tiff_lzw")
    p = tool("encode", "-q", zeros, zeros + ".ras")
    T.check(p["rc"] == 0, "zeros in LZW (%d bytes): rc %s %r" % (os.path.getsize(zeros), p["rc"], p["err"]))


def expand_codes(stream):
    """What a run-length stream expands to; a code cut off by its end makes nothing."""
    out, i = bytearray(), 0
    while i < len(stream):
        if stream[i] != 0x80:
            out.append(stream[i])
            i += 1
        elif i + 1 < len(stream) and stream[i + 1] == 0:
            out.append(0x80)
            i += 2
        elif i + 2 < len(stream):
            out += bytes([stream[i + 2]]) * (stream[i + 1] + 1)
            i += 3
        else:
            break
    return bytes(out)


def rle_piece_boundaries(d):
    """The walk that refuses a run-length file short of its image reads the
    stream in 64 KiB pieces and skips long literal stretches in vectors: codes
    cut by a piece's end (after the escape, after the count), an escaped 0x80
    there, escape-dense stretches and long literal ones all count as the
    module expands them, to the byte."""
    literals = bytes(b for b in range(256) if b != 0x80)
    for cut, code in ((1, b"\x80\x05\x07"), (2, b"\x80\x05\x80"), (1, b"\x80\x00"), (3, b"\x80\xff\x80"), (0, b"\x80\x00")):
        head = (literals * 300)[:65536 - cut]
        tail = b"\x80\x00\x41" * 500 + b"\x80\x00\x80\x00" * 100 + (literals * 3)[:77] + b"\x80\x02\x09\x33"
        stream = head + code + tail
        image = expand_codes(stream)
        width = 256
        pad = (-len(image)) % width
        stream += literals[:pad]
        image = expand_codes(stream)
        height = len(image) // width
        name = os.path.join(d, "pieces_%d_%s.ras" % (cut, code.hex()))
        write(name, ras_header(width, height, 8, len(stream), 2) + stream)
        p = tool("decode", name, "-")
        want = b"P5\n%d %d\n255\n" % (width, height) + image
        T.check(p["rc"] == 0 and p["out"] == want,
                "%s: rc %s %r, %d bytes out, right: %s" % (name, p["rc"], p["err"], len(p["out"]), p["out"] == want))
        # One code short: refused, with the count the module would make.
        short = stream[:-4]
        write(name, ras_header(width, height, 8, len(short), 2) + short)
        p = tool("decode", name, "-")
        made = "makes %d of the %d bytes" % (len(expand_codes(short)), len(image))
        T.check(p["rc"] == 1 and made in p["err"] and p["out"] == b"",
                "%s one code short: rc %s %r (want %r)" % (name, p["rc"], p["err"], made))


def group_bounds(work):
    odd, _ = T.make_samples(work)
    d = os.path.join(work, "bounds")
    os.mkdir(d)
    photo = os.path.join(odd, "photo.png")
    rle = os.path.join(d, "photo.rle.ras")
    T.rasconv("encode", "-q", "--rle", "--depth", "24", photo, rle)
    plain = os.path.join(d, "photo.ras")
    T.rasconv("encode", "-q", "--depth", "24", photo, plain)
    full = sha(rle)

    # 6. A file that cannot fill its image is refused as truncated, run-length ones
    # too; --partial takes what there is.
    for name, data in (("rle_40", full[:40]), ("rle_half", full[:len(full) // 2]), ("rle_less_1", full[:-1]),
                       ("rle_cut_code", full[:-2])):
        src = write(os.path.join(d, name + ".ras"), data)
        p = tool("decode", src, src + ".png")
        T.check(p["rc"] == 1 and "truncated" in p["err"] and not os.path.exists(src + ".png"),
                "%s (%d of %d bytes): rc %s %r" % (name, len(data), len(full), p["rc"], p["err"]))
        p = tool("decode", "--partial", src, src + ".png")
        T.check(p["rc"] == 0 and os.path.exists(src + ".png"), "--partial %s: rc %s %r" % (name, p["rc"], p["err"]))
    p = tool("decode", rle, rle + ".png")
    T.check(p["rc"] == 0, "the whole run-length file: rc %s %r" % (p["rc"], p["err"]))
    rle_piece_boundaries(d)
    # Headers that promise far more than the file holds fail at once, not after
    # allocating the image (the address space is held to 1 GiB here).
    huge = [
        ("huge.ppm", b"P6\n65535 65535\n65535\n" + bytes(100), "truncated"),
        ("huge.pam", b"P7\nWIDTH 65535\nHEIGHT 65535\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes(100),
         "truncated"),
        ("huge.pgm", b"P2\n65535 65535\n255\n1 2 3\n", "truncated"),
        ("huge.png", png_file(65535, 65535, 6, 8, bytes(1000)), "truncated"),
    ]
    for name, data, words in huge:
        src = write(os.path.join(d, name), data)
        p = tool("encode", "--max-pixels", "0", src, os.path.join(d, name + ".ras"), limit_as=1 << 30, timeout=30)
        T.check(p["rc"] == 1 and words in p["err"], "%s under 1 GiB: rc %s %r" % (name, p["rc"], p["err"]))
    src = write(os.path.join(d, "huge_rle.ras"), ras_header(65535, 65535, 24, 6, 2) + b"\x80\xff\x00\x80\xff\x00")
    p = tool("decode", "--max-pixels=0", src, "-", limit_as=1 << 30, timeout=30)
    T.check(p["rc"] == 1 and "truncated" in p["err"], "huge run-length file: rc %s %r" % (p["rc"], p["err"]))

    tiff_bombs(d)
    progressive_jpeg(d)

    # 7. A default pixel limit, named with its flag in the message; raised or lifted by it.
    over = write(os.path.join(d, "over.pbm"), b"P4\n17000 16000\n" + bytes(17000 // 8 * 16000))
    p = tool("encode", over, os.path.join(d, "over.ras"))
    T.check(p["rc"] == 1 and "over the limit" in p["err"] and "--max-pixels" in p["err"] and "268435456" in p["err"],
            "17000x16000 at the default limit: rc %s %r" % (p["rc"], p["err"]))
    p = tool("encode", "-q", "--max-pixels", "300000000", over, "-", stdout=subprocess.DEVNULL)
    T.check(p["rc"] == 0, "17000x16000 with the limit raised: rc %s %r" % (p["rc"], p["err"]))
    os.unlink(over)
    # 65535 x 65535 works with the flag (a run-length file of one run per row).
    row = 8192  # 65535 bits, padded to an even byte count
    stream = b"".join(b"\x80\xff\x00" * (row // 256) for _ in range(65535))
    big = write(os.path.join(d, "max.ras"), ras_header(65535, 65535, 1, len(stream), 2) + stream)
    p = tool("decode", "-q", big, "-", stdout=subprocess.DEVNULL)
    T.check(p["rc"] == 1 and "--max-pixels" in p["err"], "65535x65535 at the default limit: rc %s %r" % (p["rc"], p["err"]))
    p = tool("decode", "-q", "--max-pixels", "0", big, "-", stdout=subprocess.DEVNULL, timeout=300)
    T.check(p["rc"] == 0, "65535x65535 with --max-pixels 0: rc %s %r" % (p["rc"], p["err"]))
    os.unlink(big)
    # PNG: a chunk over libspng's limits is named.
    text = b"comment\x00\x00" + os.urandom(40 << 20)
    fat = write(os.path.join(d, "ztxt.png"), png_file(4, 4, 0, 8, bytes(20), extra=png_chunk(b"zTXt", text)))
    p = tool("encode", fat, os.path.join(d, "ztxt.ras"))
    T.check(p["rc"] == 1 and "zTXt" in p["err"] and "limit" in p["err"], "40 MB zTXt: rc %s %r" % (p["rc"], p["err"]))
    # PNG with alpha is not expanded to four bytes a pixel where the target has no alpha.
    w = h = 3000
    gray = write(os.path.join(d, "gray.png"), png_file(w, h, 0, 8, (b"\x00" + (bytes(range(256)) * 12)[:w]) * h))
    Image.open(gray).convert("LA").save(os.path.join(d, "graya.png"))
    Image.open(gray).convert("RGB").save(os.path.join(d, "rgb.png"))
    Image.open(gray).convert("RGBA").save(os.path.join(d, "rgba.png"))
    peaks = {}
    for name, depth in (("gray", 8), ("graya", 8), ("rgb", 24), ("rgba", 24)):
        rc, kib = peak_rss("encode", "-q", "--depth", str(depth), os.path.join(d, name + ".png"), os.path.join(d, name + ".ras"))
        peaks[name] = kib
        T.check(rc == 0, "encode %s: rc %d" % (name, rc))
    slack = 6 * 1024  # KiB
    T.check(peaks["graya"] < peaks["gray"] + slack and peaks["rgba"] < peaks["rgb"] + slack,
            "peak memory (KiB) with alpha the target drops: %s (a %d x %d image)" % (peaks, w, h))

    # 8. Streams are read as streams.
    p = tool("info", "-", stdin=open("/dev/zero", "rb"), timeout=10)
    T.check(p["rc"] == 1 and "FLT_ERR_FORMAT" in p["err"], "info - < /dev/zero: rc %s %r" % (p["rc"], p["err"]))
    p = tool("decode", "-", os.path.join(d, "z.png"), stdin=open("/dev/zero", "rb"), timeout=10)
    T.check(p["rc"] == 1 and "FLT_ERR_FORMAT" in p["err"], "decode - < /dev/zero: rc %s %r" % (p["rc"], p["err"]))
    p = tool("encode", "-", os.path.join(d, "z.ras"), stdin=open("/dev/zero", "rb"), timeout=10)
    T.check(p["rc"] == 1 and "not a PNG, PNM, JPEG or TIFF" in p["err"], "encode - < /dev/zero: rc %s %r" % (p["rc"], p["err"]))
    # A PNM stream that announces more than the limit is refused from its header.
    endless = subprocess.Popen("printf 'P5\\n30000 30000\\n255\\n'; cat /dev/zero", shell=True, stdout=subprocess.PIPE)
    p = tool("encode", "-", os.path.join(d, "e.ras"), stdin=endless.stdout, timeout=10)
    endless.kill()
    T.check(p["rc"] == 1 and "over the limit" in p["err"], "an endless PNM stream: rc %s %r" % (p["rc"], p["err"]))
    # Named pipes, /dev/stdin and <(...) are inputs like any other.
    expect = T.pixels(photo)
    for cmd, src in (("decode", plain), ("decode", rle), ("encode", photo)):
        out = os.path.join(d, "via.%s" % ("png" if cmd == "decode" else "ras"))
        fifo = os.path.join(d, "in.fifo")
        os.mkfifo(fifo)
        feeder = threading.Thread(target=lambda: write(fifo, sha(src)))
        feeder.start()
        ways = {"fifo": tool(cmd, fifo, out, timeout=30)}
        feeder.join(10)
        os.unlink(fifo)
        ways["fifo_ok"] = os.path.exists(out) and ways["fifo"]["rc"] == 0
        for label, args, stdin in (("/dev/stdin", [cmd, "/dev/stdin", out], open(src, "rb")),
                                   ("- from a pipe", [cmd, "-", out], sha(src))):
            if os.path.exists(out):
                os.unlink(out)
            p = tool(*args, stdin=stdin, timeout=30)
            T.check(p["rc"] == 0 and os.path.exists(out), "%s %s via %s: rc %s %r" % (cmd, src, label, p["rc"], p["err"]))
        p = subprocess.run(["bash", "-c", '"$0" %s <(cat "$1") "$2"' % cmd, T.ARGS.rasconv, src, out],
                           capture_output=True)
        T.check(p.returncode == 0, "%s <(cat %s): rc %d %r" % (cmd, src, p.returncode, p.stderr))
        T.check(ways["fifo_ok"], "%s from a named pipe: %s" % (cmd, ways["fifo"]))
        if cmd == "decode":
            T.check(T.differing(T.pixels(out), expect) == 0, "%s via <(...) differs" % src)
    p = tool("info", "--json", "/dev/stdin", stdin=open(rle, "rb"))
    T.check(p["rc"] == 0 and json.loads(p["out"])[0].get("depth") == 24, "info /dev/stdin: %r %r" % (p["out"], p["err"]))
    # Standard input is held once: a 100 MB plain file decoded from a pipe.
    w, h = 6000, 5600
    bigras = write(os.path.join(d, "big.ras"), ras_header(w, h, 24, 3 * w * h, 1) + bytes(3 * w * h))
    rc, kib = peak_rss("decode", "-", "-", stdin_path=bigras)
    T.check(rc == 0 and kib < 64 * 1024, "decode of a %d MB stream: rc %d, peak %d KiB" % (3 * w * h >> 20, rc, kib))
    os.unlink(bigras)
    # Standard output has no 1 GiB cap and is streamed: 16384 x 16384 at 32 bits is 1 GiB and 32 bytes.
    side = 16384
    gray16k = write(os.path.join(d, "g16k.pgm"), b"P5\n%d %d\n255\n" % (side, side) + bytes(side * side))
    proc = subprocess.Popen([T.ARGS.rasconv, "encode", "-q", "--depth", "32", gray16k, "-"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    total = 0
    head = b""
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        if not head:
            head = chunk[:32]
        total += len(chunk)
    err = proc.stderr.read().decode(errors="replace")
    proc.wait()
    T.check(proc.returncode == 0 and total == 32 + 4 * side * side and head[:4] == b"\x59\xa6\x6a\x95",
            "1 GiB to standard output: rc %s, %d bytes, %r" % (proc.returncode, total, err))
    rc, kib = peak_rss("encode", "-q", "--depth", "32", gray16k, "-")
    T.check(rc == 0 and kib < (side * side >> 10) + 200 * 1024,
            "1 GiB to standard output held no copy: rc %d, peak %d KiB (the image is %d KiB)" % (rc, kib, side * side >> 10))
    os.unlink(gray16k)

    # 9. The tool's names for standard input and output are not file names.
    d9 = os.path.join(work, "names")
    os.mkdir(d9)
    T.rasconv("encode", "-q", "--depth", "1", os.path.join(odd, "bilevel.png"), os.path.join(d9, "rasconv:standard-input"))
    p = tool("info", "--json", "-", "rasconv:standard-input", stdin=sha(plain), cwd=d9)
    depths = [r.get("depth") for r in json.loads(p["out"] or b"[]")]
    T.check(p["rc"] == 0 and depths == [24, 1], "info - rasconv:standard-input: depths %s, %r" % (depths, p["err"]))
    out = os.path.join(d9, "rasconv:standard-output")
    p = tool("encode", photo, "-", cwd=d9)
    T.check(p["rc"] == 0 and not os.path.exists(out) and p["out"][:4] == b"\x59\xa6\x6a\x95",
            "encode to - made %s or wrote nothing: %r" % (out, p["err"]))


# ---------------------------------------------------------------- parsers

def pam(width, height, depth, maxval, tupltype, body, extra=b""):
    head = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\n" % (width, height, depth)
    if maxval is not None:
        head += b"MAXVAL %d\n" % maxval
    if tupltype is not None:
        head += b"TUPLTYPE " + tupltype + b"\n"
    return head + extra + b"ENDHDR\n" + body


def netpbm_rgba(data):
    """(size, RGBA pixels) of a maxval-255 (or PBM) netpbm file, as netpbm's
    tools give it: PBM, PGM and PPM through Pillow, PAM by its header."""
    if data[:2] != b"P7":
        im = Image.open(io.BytesIO(data)).convert("RGBA")
        return im.size, list(im.getdata())
    end = data.index(b"ENDHDR\n") + 7
    fields = dict(line.split(None, 1) for line in data[3:end - 7].decode().splitlines() if line and line[0] != "#")
    w, h, depth = int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"])
    maxval, tupltype = int(fields["MAXVAL"]), fields["TUPLTYPE"].strip()
    body = data[end:]
    out = []
    for i in range(w * h):
        s = [v * 255 // maxval for v in body[i * depth:(i + 1) * depth]]
        if tupltype.startswith("RGB"):
            px = (s[0], s[1], s[2], s[3] if tupltype == "RGB_ALPHA" else 255)
        else:
            px = (s[0], s[0], s[0], s[1] if tupltype.endswith("_ALPHA") else 255)
        out.append(px)
    return (w, h), out


def group_parsers(work):
    odd, _ = T.make_samples(work)
    d = os.path.join(work, "parsers")
    os.mkdir(d)

    def rgba_of(src, name):
        """The RGBA pixels rasconv reads from src (encoded at 32 bits and decoded with alpha)."""
        ras = os.path.join(d, name + ".ras")
        p = tool("encode", "-q", "--depth", "32", src, ras)
        if p["rc"] != 0:
            return None, p["err"]
        back = os.path.join(d, name + ".png")
        tool("decode", "--alpha", ras, back)
        im = Image.open(back).convert("RGBA")
        return (im.size, list(im.getdata())), ""

    # 10. Hand-made headers, each as netpbm reads it: (name, bytes, RGBA pixels or
    # None for a refusal, words of the refusal).
    X = ord("X")
    cases = [
        ("comment after maxval", b"P5 1 1 255#comment\nX", [(X, X, X, 255)], ""),
        ("comment after maxval, CRLF", b"P5 1 1 255#c\r\n", [(10, 10, 10, 255)], ""),
        ("CRLF after maxval", b"P5 2 1 255\r\nX", [(10, 10, 10, 255), (X, X, X, 255)], ""),
        ("any byte ends maxval", b"P5 1 1 255XY", [(ord("Y"),) * 3 + (255,)], ""),
        ("comment inside the header", b"P5 1#c\n1 255\nX", [(X, X, X, 255)], ""),
        ("maxval 15 scaled", b"P5 2 1 15\n\x00\x0f", [(0, 0, 0, 255), (255, 255, 255, 255)], ""),
        ("16-bit samples", b"P5 1 1 65535\n\x80\x00", [(128, 128, 128, 255)], ""),
        ("plain bits without spaces", b"P1 3 1 011", [(255, 255, 255, 255), (0, 0, 0, 255), (0, 0, 0, 255)], ""),
        ("plain with a comment", b"P2 2 1 255 1#c\n2\n", [(1, 1, 1, 255), (2, 2, 2, 255)], ""),
        ("sample over maxval, binary", b"P5 1 1 15\n\x20", None, "over the maxval"),
        ("sample over maxval, plain", b"P2 1 1 15 16\n", None, "over the maxval"),
        ("junk in plain bits", b"P1 2 1 0 2\n", None, "junk"),
        ("maxval 0", b"P5 1 1 0\nX", None, "maxval 0"),
        ("maxval 65536", b"P5 1 1 65536\nXY", None, "maxval 65536"),
        ("width 0", b"P5 0 1 255\n", None, "size 0x1"),
        ("cut in the header", b"P5 1 1 255", None, "truncated"),
        ("comment to the end", b"P5 1 1 255#c", None, "truncated"),
        ("PAM gray", pam(1, 1, 1, 255, b"GRAYSCALE", b"X"), [(X, X, X, 255)], ""),
        ("PAM with CRLF lines", b"P7\r\nWIDTH 1\r\nHEIGHT 1\r\nDEPTH 1\r\nMAXVAL 255\r\nTUPLTYPE GRAYSCALE\r\nENDHDR\r\nX",
         [(X, X, X, 255)], ""),
        ("PAM gray alpha", pam(1, 1, 2, 255, b"GRAYSCALE_ALPHA", b"X\x40"), [(X, X, X, 64)], ""),
        ("PAM black and white", pam(2, 1, 1, 1, b"BLACKANDWHITE", b"\x00\x01"), [(0, 0, 0, 255), (255, 255, 255, 255)], ""),
        ("PAM extra planes", pam(1, 1, 4, 255, b"RGB", b"abcd"), [(97, 98, 99, 255)], ""),
        ("PAM comment line", pam(1, 1, 1, 255, b"GRAYSCALE", b"X", extra=b"# made by hand\n"), [(X, X, X, 255)], ""),
        ("PAM without MAXVAL", pam(1, 1, 1, None, b"GRAYSCALE", b"X"), None, "MAXVAL"),
        ("PAM CMYK", pam(1, 1, 4, 255, b"CMYK", b"XXXX"), None, "CMYK"),
        ("PAM without TUPLTYPE", pam(1, 1, 1, 255, None, b"X"), None, "TUPLTYPE"),
        ("PAM sample over maxval", pam(1, 1, 1, 1, b"BLACKANDWHITE", b"\x02"), None, "over the maxval"),
        ("PAM RGB_ALPHA of depth 3", pam(1, 1, 3, 255, b"RGB_ALPHA", b"XYZ"), None, "too small"),
        ("PAM unknown line", pam(1, 1, 1, 255, b"GRAYSCALE", b"X", extra=b"FOO 3\n"), None, "unknown header line"),
        ("PAM two numbers on a line", b"P7\nWIDTH 1 HEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\nX", None,
         "not a number"),
    ]
    pamtopnm = T.shutil.which("pamtopnm")
    for name, data, want, words in cases:
        src = write(os.path.join(d, "case.pnm"), data)
        got, err = rgba_of(src, "case")
        if want is None:
            T.check(got is None and words in err, "%s: read as %s, %r (want a refusal naming %r)" % (name, got, err, words))
        else:
            T.check(got is not None and got[1] == want, "%s: read as %s %r, not %s" % (name, got and got[1], err, want))
        # netpbm agrees on what is an image (its converter refuses PAM types that are not PNM's).
        if pamtopnm and not name.startswith("PAM") and name != "16-bit samples":
            ok = subprocess.run([pamtopnm, src], capture_output=True).returncode == 0
            T.check(ok == (want is not None), "%s: netpbm %s it" % (name, "reads" if ok else "refuses"))

    # Files of real writers: netpbm's and ImageMagick's, read as netpbm reads them
    # (pamdepth 255 gives the 8-bit values netpbm makes of them).
    writers = []
    conv = "/usr/bin/convert"
    for sample, kind in (("photo", "ppm"), ("gray", "pgm"), ("bilevel", "pbm"), ("alpha", "pam")):
        src = os.path.join(odd, "%s.%s" % (sample, kind))
        png = os.path.join(odd, sample + ".png")
        if kind != "pam":
            writers.append(("pnmtopnm -plain", sample, "pnmtopnm -plain %s" % src))
            writers.append(("pamdepth 15", sample, "pamdepth 15 %s" % src))
            writers.append(("pamdepth 65535", sample, "pamdepth 65535 %s" % src))
            writers.append(("convert -compress none", sample, "%s %s -compress none %s:-" % (conv, png, kind)))
            writers.append(("convert -depth 16", sample, "%s %s -depth 16 %s:-" % (conv, png, kind)))
        writers.append(("convert pam", sample, "%s %s pam:-" % (conv, png)))
        writers.append(("pamtopam", sample, "pamtopam < %s" % src))
    compared = 0
    for label, sample, command in writers:
        p = subprocess.run(command, shell=True, capture_output=True)
        if p.returncode != 0 or not p.stdout:
            T.SKIPS.append("%s could not write %s" % (label, sample))
            continue
        src = write(os.path.join(d, "w.pnm"), p.stdout)
        ref = subprocess.run(["pamdepth", "255", src], capture_output=True)
        got, err = rgba_of(src, "w")
        if not T.check(got is not None, "%s of %s: %s" % (label, sample, err)):
            continue
        reference = netpbm_rgba(ref.stdout if ref.returncode == 0 else p.stdout)
        compared += 1
        T.check(got == reference, "%s of %s: rasconv's pixels differ from netpbm's" % (label, sample))
    T.check(compared >= 10, "only %d files of other writers were compared" % compared)

    # A stream of several images: the first is converted with a warning; --exact refuses.
    two = write(os.path.join(d, "two.pnm"), sha(os.path.join(odd, "photo.ppm")) + b"\n" + sha(os.path.join(odd, "gray.pgm")))
    p = tool("encode", two, os.path.join(d, "two.ras"))
    T.check(p["rc"] == 0 and "more than one image" in p["err"], "two images: rc %s %r" % (p["rc"], p["err"]))
    T.check(T.differing(T.pixels(T.rasconv("decode", os.path.join(d, "two.ras"), "-").stdout),
                        T.pixels(os.path.join(odd, "photo.png"))) == 0, "two images: the first was not the one converted")
    p = tool("encode", "--exact", two, os.path.join(d, "two_exact.ras"))
    T.check(p["rc"] == 1 and "more than one image" in p["err"], "two images --exact: rc %s %r" % (p["rc"], p["err"]))
    trailing = write(os.path.join(d, "trailing.ppm"), sha(os.path.join(odd, "photo.ppm")) + b"\n\n")
    p = tool("encode", trailing, os.path.join(d, "trailing.ras"))
    T.check(p["rc"] == 0 and "more than one image" not in p["err"], "trailing newlines: rc %s %r" % (p["rc"], p["err"]))
    # An animated PNG likewise: its IDAT image is converted, the further frames warned of; --exact refuses.
    red, blue = Image.new("RGB", (20, 10), (255, 0, 0)), Image.new("RGB", (20, 10), (0, 0, 255))
    for name, frames, options, more in (("animated", [blue], {}, True), ("one frame", [], {}, False),
                                        ("IDAT not a frame", [blue], {"default_image": True}, True),
                                        ("still", None, {}, False)):
        src = os.path.join(d, name.replace(" ", "_") + ".png")
        red.save(src, **({"save_all": True, "append_images": frames} if frames is not None else {}), **options)
        p = tool("encode", src, src + ".ras")
        T.check(p["rc"] == 0 and ("more than one image" in p["err"]) == more and
                T.differing(T.pixels(T.rasconv("decode", src + ".ras", "-").stdout), T.pixels(src)) == 0,
                "%s PNG: rc %s %r" % (name, p["rc"], p["err"]))
        p = tool("encode", "--exact", src, src + ".exact.ras")
        T.check(p["rc"] == (1 if more else 0) and os.path.exists(src + ".exact.ras") != more,
                "%s PNG --exact: rc %s %r" % (name, p["rc"], p["err"]))

    # 11. PNG CRC errors are refused, in critical and ancillary chunks, as pngtopnm does.
    good = sha(os.path.join(odd, "drawing.png"))
    text = png_chunk(b"tEXt", b"Comment\x00hello")
    with_text = good[:33] + text + good[33:]
    idat = good.index(b"IDAT")
    length = struct.unpack(">I", good[idat - 4:idat])[0]
    crc_at = idat + 4 + length
    for name, data in (("IDAT CRC", good[:crc_at] + bytes([good[crc_at] ^ 1]) + good[crc_at + 1:]),
                       ("tEXt CRC", with_text[:33 + len(text) - 1] + bytes([with_text[33 + len(text) - 1] ^ 1]) +
                        with_text[33 + len(text):]),
                       ("IDAT data", good[:idat + 10] + bytes([good[idat + 10] ^ 1]) + good[idat + 11:])):
        src = write(os.path.join(d, "crc.png"), data)
        p = tool("encode", src, os.path.join(d, "crc.ras"))
        theirs = subprocess.run(["pngtopnm", src], capture_output=True).returncode if T.shutil.which("pngtopnm") else None
        T.check(p["rc"] == 1 and "CRC" in p["err"] and not os.path.exists(os.path.join(d, "crc.ras")),
                "%s: rc %s %r (pngtopnm: %s)" % (name, p["rc"], p["err"], theirs))
    p = tool("encode", write(os.path.join(d, "text.png"), with_text), os.path.join(d, "text.ras"))
    T.check(p["rc"] == 0, "a PNG with a good tEXt chunk: rc %s %r" % (p["rc"], p["err"]))
    # Compressed text that expands far (here 40 MiB from 40 KiB) is no part of the image: converted,
    # as pngtopnm and ImageMagick convert it.
    for kind, body in ((b"zTXt", b"Comment\x00\x00"), (b"iTXt", b"Comment\x00\x01\x00\x00\x00")):
        chunk = png_chunk(kind, body + zlib.compress(b"a" * (40 << 20), 9))
        src = write(os.path.join(d, "big_%s.png" % kind.decode()), good[:33] + chunk + good[33:])
        p = tool("encode", src, src + ".ras")
        T.check(p["rc"] == 0 and T.differing(T.pixels(T.rasconv("decode", src + ".ras", "-").stdout),
                                              T.pixels(os.path.join(odd, "drawing.png"))) == 0,
                "a %d-byte PNG with %s text of 40 MiB: rc %s %r" % (len(good) + len(chunk), kind, p["rc"], p["err"]))


# ---------------------------------------------------------------- cli

def on_pty(args):
    """Runs rasconv with standard error on a terminal; (rc, what the terminal showed)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([T.ARGS.rasconv] + [str(a) for a in args], stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        elif proc.poll() is not None:
            break
    proc.wait()
    os.close(master)
    return proc.returncode, shown.decode(errors="replace")


def group_cli(work):
    odd, _ = T.make_samples(work)
    d = os.path.join(work, "cli")
    os.mkdir(d)
    ras = os.path.join(d, "good.ras")
    T.rasconv("encode", "-q", "--depth", "8", os.path.join(odd, "drawing.png"), ras)
    photo = os.path.join(odd, "photo.png")

    # 13. Exit codes, and write errors on standard output.
    full = open("/dev/full", "wb")
    for args in (["info", ras], ["info", "--json", ras], ["--help"], ["--version"], ["decode", "--help"],
                 ["decode", ras, "-"], ["encode", photo, "-"]):
        p = tool(*args, stdout=full)
        T.check(p["rc"] == 1 and "standard output" in p["err"], "rasconv %s > /dev/full: rc %s %r" % (args, p["rc"], p["err"]))
    blocker = write(os.path.join(d, "afile"), b"x")
    p = tool("decode", ras, "--out-dir", os.path.join(blocker, "sub"))
    T.check(p["rc"] == 1 and "cannot make the directory" in p["err"], "an --out-dir that cannot be made: rc %s %r" % (p["rc"], p["err"]))
    for args, rc in ((["decode", ras], 2), (["encode"], 2), (["info"], 2), (["decode", "--depth", "8", ras, "x.png"], 2),
                     (["decode", ras, os.path.join(d, "missing", "x.png")], 1), (["decode", os.path.join(d, "nope.ras"), os.path.join(d, "n.png")], 1),
                     (["decode", ras, os.path.join(d, "ok.png")], 0)):
        p = tool(*args)
        T.check(p["rc"] == rc, "rasconv %s: rc %s, not %d: %r" % (args, p["rc"], rc, p["err"]))
    for args in (["--help"], ["info", "--help"], ["decode", "--help"], ["encode", "--help"]):
        text = tool(*args)["out"].decode()
        T.check("0 success" in text and "1 a file could not be read" in text and "2 bad usage" in text,
                "rasconv %s does not document the exit status" % args)
    docs = open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "rasconv.md")).read()
    T.check("| 2 |" in docs and "bad usage" in docs, "docs/rasconv.md does not document the exit status")

    # 14. --format must agree with OUT; --exact refuses 16-bit samples; --opt=value everywhere.
    p = tool("decode", ras, os.path.join(d, "x.png"), "--format", "ppm")
    T.check(p["rc"] == 2 and "disagrees" in p["err"], "--format ppm to x.png: rc %s %r" % (p["rc"], p["err"]))
    p = tool("decode", ras, os.path.join(d, "x.ppm"), "--format", "ppm")
    T.check(p["rc"] == 0, "--format ppm to x.ppm: rc %s %r" % (p["rc"], p["err"]))
    im = Image.open(photo).convert("RGB")
    rows = b"".join(b"\x00" + b"".join(struct.pack(">3H", *(257 * v for v in im.getpixel((x, y))))
                                       for x in range(im.size[0])) for y in range(im.size[1]))
    deep = write(os.path.join(d, "deep.png"), png_file(im.size[0], im.size[1], 2, 16, rows))
    deep_ppm = write(os.path.join(d, "deep.ppm"), subprocess.run(["pamdepth", "65535", os.path.join(odd, "photo.ppm")],
                                                                 capture_output=True).stdout)
    for src in (deep, deep_ppm):
        p = tool("encode", "--exact", src, os.path.join(d, "deep.ras"))
        T.check(p["rc"] == 1 and "16-bit" in p["err"], "--exact with 16-bit %s: rc %s %r" % (src, p["rc"], p["err"]))
        p = tool("encode", src, os.path.join(d, "deep.ras"))
        T.check(p["rc"] == 0 and "16-bit samples reduced to 8 bits" in p["err"], "16-bit %s: rc %s %r" % (src, p["rc"], p["err"]))
    p = tool("encode", "--exact", os.path.join(odd, "photo.ppm"), os.path.join(d, "eight.ras"))
    T.check(p["rc"] == 0, "--exact with an 8-bit PPM: rc %s %r" % (p["rc"], p["err"]))
    eq = os.path.join(d, "eq")
    for args in (["encode", "--depth=8", "--out-dir=" + eq, "--max-pixels=1000000", "-q", photo],
                 ["decode", "--format=ppm", "--out-dir=" + eq, "--max-pixels=1000000", ras],
                 ["info", "--json", ras]):
        p = tool(*args)
        T.check(p["rc"] == 0, "rasconv %s: rc %s %r" % (args, p["rc"], p["err"]))
    p = tool("encode", "--max-pixels=1000", photo, os.path.join(d, "small.ras"))
    T.check(p["rc"] == 1 and "over the limit of 1000" in p["err"], "--max-pixels=1000: rc %s %r" % (p["rc"], p["err"]))
    # Names are bytes.
    bd = os.fsencode(d)
    odd_name = bd + b"/caf\xe9\xff.ras"
    write(odd_name, sha(ras))
    p = tool("info", "--json", odd_name)
    try:
        rows = json.loads(p["out"].decode("utf-8"))
        T.check(p["rc"] == 0 and os.fsencode(rows[0]["file"]) == odd_name and rows[0]["depth"] == 8,
                "info --json of a name that is not UTF-8: %r" % rows)
    except ValueError as e:
        T.check(False, "info --json of a name that is not UTF-8 is not JSON (%s): %r %r" % (e, p["out"], p["err"]))
    p = tool("info", odd_name)
    T.check(p["rc"] == 0 and b"caf\xe9\xff" in p["out"], "info of a name that is not UTF-8: %r" % p["err"])
    p = tool("decode", odd_name, bd + b"/\xff.png")
    T.check(p["rc"] == 0 and os.path.exists(bd + b"/\xff.png"), "decode of a name that is not UTF-8: %r" % p["err"])
    p = tool("encode", bd + b"/\xff.png", bd + b"/\xfe.ras")
    T.check(p["rc"] == 0 and os.path.exists(bd + b"/\xfe.ras"), "encode of a name that is not UTF-8: %r" % p["err"])
    p = tool("decode", bd + b"/\xfe.ras", "--out-dir", bd + b"/\xfd")
    T.check(p["rc"] == 0 and os.path.exists(bd + b"/\xfd/\xfe.png"), "a batch of names that are not UTF-8: %r" % p["err"])
    # Wording: "an 8-bit".
    p = tool("encode", "--exact", "--depth", "8", photo, os.path.join(d, "e.ras"))
    T.check("an 8-bit" in p["err"] and "a 8-bit" not in p["err"], "wording: %r" % p["err"])
    p = tool("encode", "--exact", "--depth", "8", os.path.join(odd, "alpha.png"), os.path.join(d, "e.ras"))
    T.check("an 8-bit" in p["err"] and "a 8-bit" not in p["err"], "wording: %r" % p["err"])

    # 15. Counters, warnings and progress.
    rc, shown = on_pty(["decode", ras, os.path.join(d, "one.png")])
    T.check(rc == 0 and "[1/" not in shown, "a single conversion on a terminal shows %r" % shown)
    lossy = [(["--depth", "8", photo], "libimagequant"), (["--depth", "24", os.path.join(odd, "alpha.png")], "alpha dropped"),
             (["--depth", "8", os.path.join(odd, "alpha.png")], "alpha dropped"), ([deep], "16-bit")]
    for args, words in lossy:
        p = tool("encode", *args, os.path.join(d, "lossy.ras"))
        T.check(p["rc"] == 0 and words in p["err"], "encode %s: no warning %r on a pipe: %r" % (args, words, p["err"]))
        p = tool("encode", "-q", *args, os.path.join(d, "lossy.ras"))
        T.check(p["rc"] == 0 and p["err"] == "", "encode -q %s said %r" % (args, p["err"]))
        rc, shown = on_pty(["encode"] + args + [os.path.join(odd, "bilevel.png"), "--out-dir", os.path.join(d, "batch")])
        T.check(rc == 0 and words in shown, "a batch on a terminal hid the warning %r: %r" % (words, shown))
    # A conversion of more than a second shows progress on a terminal, and nothing on a pipe.
    slow = os.path.join(d, "slow")
    subprocess.run([T.ARGS.samples, slow, "--size", "4000x4000", "--only", "photo"], check=True, capture_output=True)
    slow_png = os.path.join(slow, "photo.png")
    t0 = time.time()
    rc, shown = on_pty(["encode", "--depth", "8", slow_png, os.path.join(d, "slow.ras")])
    took = time.time() - t0
    if took >= 1.2:
        T.check(rc == 0 and "%" in shown, "a %.1f s conversion on a terminal showed no progress: %r" % (took, shown[-200:]))
    else:
        T.SKIPS.append("the slow conversion took only %.1f s: its progress line is not checked" % took)
    p = tool("encode", "--depth", "8", slow_png, os.path.join(d, "slow.ras"))
    T.check(p["rc"] == 0 and "%" not in p["err"] and "\r" not in p["err"], "progress on a pipe: %r" % p["err"][-200:])
