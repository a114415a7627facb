#!/usr/bin/python3
"""rasconv at home among image tools: install, manual and completion; check and
info --verbose on files of other writers and on damaged ones; JPEG and TIFF;
parallel batches. Run by CTest, one group per test:

  test_features.py --rasconv PATH --samples PATH --build-dir DIR --group install|check|formats|jobs
"""
import argparse
import io
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_rasconv as base  # noqa: E402  (check, run, pixels, differing, make_samples)
from test_rasconv import check, pixels, differing, SAMPLES  # noqa: E402

from PIL import Image  # noqa: E402

ARGS = None


def rasconv(*args, stdin=None, expect_ok=True):
    return base.rasconv(*args, stdin=stdin, expect_ok=expect_ok)


# ---------------------------------------------------------------- install

def group_install(work):
    prefix = os.path.join(work, "prefix")
    p = subprocess.run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix], capture_output=True)
    if not check(p.returncode == 0, "cmake --install failed: %s" % p.stderr.decode(errors="replace")[-400:]):
        return
    tool = os.path.join(prefix, "bin", "rasconv")
    man = os.path.join(prefix, "share", "man", "man1", "rasconv.1")
    completion = os.path.join(prefix, "share", "bash-completion", "completions", "rasconv")
    for path in (tool, man, completion):
        check(os.path.exists(path), "%s was not installed" % path)

    # The installed tool works on its own, from outside the build tree.
    odd = os.path.join(work, "odd")
    base.run([ARGS.samples, odd, "--only", "drawing"])
    ras = os.path.join(work, "drawing.ras")
    p = subprocess.run([tool, "encode", os.path.join(odd, "drawing.png"), ras], capture_output=True, cwd=work)
    check(p.returncode == 0 and os.path.exists(ras), "installed rasconv cannot encode: %r" % p.stderr)
    p = subprocess.run([tool, "check", ras], capture_output=True, cwd=work)
    check(p.returncode == 0 and p.stdout == b"", "installed rasconv check: %d %r" % (p.returncode, p.stdout))
    version = subprocess.run([tool, "--version"], capture_output=True).stdout.decode().strip()

    # The manual page renders without warnings and says what --help says.
    env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")
    p = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", man], capture_output=True, env=env)
    text = p.stdout.decode(errors="replace")
    check(p.returncode == 0 and p.stderr.strip() == b"", "man -l rasconv.1: rc %d, %r" % (p.returncode, p.stderr[:300]))
    check(version and version.split()[-1] in text, "the manual does not give the version %r" % version)
    for cmd in ("info", "check", "decode", "encode"):
        helptext = subprocess.run([tool, cmd, "--help"], capture_output=True).stdout.decode()
        options = sorted({w.rstrip(",") for w in helptext.split() if w.startswith("--") and len(w) > 3})
        check(options, "%s --help names no option" % cmd)
        missing = [o for o in options if o not in text]
        check(not missing, "the manual lacks %s options %s" % (cmd, missing))

    # Completion: commands, options, values and file names by extension.
    files = os.path.join(work, "files")
    os.makedirs(os.path.join(files, "sub"))
    for name in ("a.ras", "b.PNG", "c.jpg", "d.txt", "e.tiff", "f.ppm"):
        open(os.path.join(files, name), "w").close()
    cases = [
        (["rasconv", ""], {"info", "check", "decode", "encode", "--help", "--version"}),
        (["rasconv", "ch"], {"check"}),
        (["rasconv", "check", ""], {"a.ras", "sub"}),
        (["rasconv", "encode", ""], {"b.PNG", "c.jpg", "e.tiff", "f.ppm", "sub"}),
        (["rasconv", "encode", "c.jpg", ""], {"a.ras", "b.PNG", "c.jpg", "e.tiff", "f.ppm", "sub"}),
        (["rasconv", "decode", "--format", ""], {"png", "pbm", "pgm", "ppm", "pam", "jpg", "tif"}),
        (["rasconv", "decode", "--compression", ""], {"none", "deflate"}),
        (["rasconv", "encode", "--depth", ""], {"1", "4", "8", "24", "32"}),
        (["rasconv", "decode", "--out-dir", ""], {"sub"}),
        (["rasconv", "info", "--"], {"--verbose", "--json", "--help"}),
        (["rasconv", "decode", "--al"], {"--alpha"}),
        (["rasconv", "encode", "--fo"], {"--force"}),
        (["rasconv", "decode", "--no"], {"--no-clobber"}),
        # The values of options are not inputs: after one input, the output's names.
        (["rasconv", "decode", "--max-pixels", "0", "--threads", "2", "--png-level", "3", "a.ras", ""],
         {"a.ras", "b.PNG", "c.jpg", "e.tiff", "f.ppm", "sub"}),
        (["rasconv", "encode", "--max-pixels", "0", "-j", "2", "c.jpg", ""],
         {"a.ras", "b.PNG", "c.jpg", "e.tiff", "f.ppm", "sub"}),
    ]
    for words, want in cases:
        script = ("source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\n_rasconv\nprintf '%%s\\n' \"${COMPREPLY[@]}\"\n"
                  % (completion, " ".join("'%s'" % w for w in words), len(words) - 1))
        p = subprocess.run(["bash", "-c", script], capture_output=True, cwd=files)
        have = {w for w in p.stdout.decode().split("\n") if w}
        check(have == want, "completion of %s: have %s, want %s (%r)" % (words, sorted(have), sorted(want), p.stderr[:200]))
    # bash-completion finds it by the command's name.
    p = subprocess.run(["bash", "-c", "source %s; complete -p rasconv" % completion], capture_output=True)
    check(b"_rasconv" in p.stdout, "the completion does not register itself: %r" % p.stdout)


# ---------------------------------------------------------------- check

def header(data):
    return list(struct.unpack(">8I", data[:32]))


def build(fields, rest):
    return struct.pack(">8I", *fields) + rest


def peer_files(work, odd):
    """(label, path) of Sun Raster files written by other programs and by rasconv."""
    out = os.path.join(work, "peers")
    os.mkdir(out)
    made = []
    commands = []
    for name, ext in (("photo", "ppm"), ("drawing", "ppm"), ("bilevel", "pbm"), ("gray", "pgm"), ("colors16", "ppm")):
        src = os.path.join(odd, name + ".png")
        pnm = os.path.join(odd, "%s.%s" % (name, ext))
        if shutil.which("pnmtorast"):
            for flag in ("-standard", "-rle"):
                commands.append(("pnmtorast%s_%s" % (flag, name), "pnmtorast %s %s > {out}" % (flag, pnm)))
        if os.path.exists("/usr/bin/convert"):
            commands.append(("convert_%s" % name, "/usr/bin/convert %s {out}" % src))
        if shutil.which("gm"):
            commands.append(("gm_%s" % name, "gm convert %s {out}" % src))
    if shutil.which("ffmpeg"):
        for name, fmt in (("photo", "bgr24"), ("bilevel", "monow"), ("gray", "gray"), ("colors16", "pal8")):
            for rle in (0, 1):
                commands.append(("ffmpeg-rle%d_%s" % (rle, name),
                                 "ffmpeg -v error -y -i %s -pix_fmt %s -c:v sunrast -rle %d -f image2 {out}"
                                 % (os.path.join(odd, name + ".png"), fmt, rle)))
    for label, command in commands:
        path = os.path.join(out, label + ".ras")
        p = subprocess.run(command.format(out=path), shell=True, capture_output=True)
        if check(p.returncode == 0 and os.path.exists(path), "%s could not write: %r" % (label, p.stderr[-200:])):
            made.append((label, path))
    for name in SAMPLES:
        for depth, rle in ((None, False), (None, True), (4, True), (32, False)):
            if depth == 4 and name not in ("colors16", "drawing", "bilevel"):
                continue
            path = os.path.join(out, "rasconv_%s_%s%s.ras" % (name, depth or "default", "_rle" if rle else ""))
            rasconv("encode", "-q", *(["--depth", str(depth)] if depth else []), *(["--rle"] if rle else []),
                    os.path.join(odd, name + ".png"), path)
            made.append((os.path.basename(path)[:-4], path))
    return made


def check_json(path):
    p = rasconv("check", "--json", path, expect_ok=False)
    try:
        entry = json.loads(p.stdout)[0]
    except (ValueError, IndexError):
        check(False, "check --json %s gave %r" % (path, p.stdout[:200]))
        return p.returncode, []
    return p.returncode, [(q["code"], q["severity"]) for q in entry.get("problems", [])]


def damaged_files(d, files):
    """(name, bytes, wanted problems as (code, severity) pairs) from files of other writers."""
    plain8 = open(files["pnmtorast-standard_drawing"], "rb").read()  # 301x203x8, a 768-byte map, padded rows
    rle8 = open(files["pnmtorast-rle_drawing"], "rb").read()
    plain24 = open(files["pnmtorast-standard_photo"], "rb").read()
    rle24 = open(files["ffmpeg-rle1_photo"], "rb").read()
    mapped16 = open(files["gm_colors16"], "rb").read()  # a 48-byte map
    h8, h24, hr, h16 = header(plain8), header(plain24), header(rle8), header(mapped16)
    map8, px8 = plain8[32:32 + 768], plain8[32 + 768:]
    E, N = "error", "note"

    def field(h, i, v):
        h = list(h)
        h[i] = v
        return h

    cases = [
        ("cut in half", plain8[:len(plain8) // 2], [("data-cut", E)]),
        ("cut by the last pad byte", plain8[:-1], [("data-cut", E)]),
        ("cut in the map", plain8[:32 + 300], [("map-cut", E)]),
        ("cut in the header", plain8[:20], [("header-cut", E)]),
        ("24-bit cut by a row", plain24[:-904], [("data-cut", E)]),
        ("run-length cut in half", rle8[:32 + 768 + (len(rle8) - 800) // 2], None),  # data-cut, maybe code-cut
        ("run-length cut by one byte", rle8[:-1], [("data-cut", E)]),
        ("24-bit run-length cut", rle24[:len(rle24) - 5000], [("data-cut", E)]),
        ("bytes past the last row", plain8 + b"\x55" * 1000, [("data-past-end", N)]),
        ("run-length bytes past the last row", rle8 + b"\x11" * 10, [("data-past-end", N)]),
        ("escape byte past the last row", rle8 + b"\x80", [("code-cut", N), ("data-past-end", N)]),
        ("ras_length 0", build(field(h8, 4, 0), plain8[32:]), [("length-mismatch", E)]),
        ("ras_length unpadded", build(field(h8, 4, 301 * 203), plain8[32:]), [("length-mismatch", E)]),
        ("ras_length too long", build(field(h8, 4, h8[4] + 1000), plain8[32:]), [("length-mismatch", E)]),
        ("ras_length 0 in an old-type file", build(field(field(h8, 4, 0), 5, 0), plain8[32:]),
         [("type-old", N), ("length-old", N)]),
        ("an old-type file", build(field(h8, 5, 0), plain8[32:]), [("type-old", N)]),
        ("run-length ras_length unencoded", build(field(hr, 4, 301 * 203), rle8[32:]), [("length-mismatch", E)]),
        ("run-length ras_length short", build(field(hr, 4, hr[4] - 1), rle8[32:]), [("length-mismatch", E)]),
        ("map of 769 bytes", build(field(h8, 7, 769), map8 + b"\0" + px8), [("map-length", E)]),
        ("map of 49 bytes", build(field(h16, 7, 49), mapped16[32:80] + b"\0" + mapped16[80:]), [("map-length", E)]),
        ("map of 801 bytes", build(field(h8, 7, 801), map8[:256] + bytes(11) + map8[256:512] + bytes(11) +
                                   map8[512:] + bytes(11) + px8), [("map-long", E)]),
        # RMT_RAW takes the built-in map of 16 grays: the drawing's pixels are past it.
        ("raw map bytes", build(field(h8, 6, 2), plain8[32:]), [("map-ignored", E), ("data-past-end", N),
                                                               ("index-past-map", E)]),
        ("map bytes of RMT_NONE", build(field(h8, 6, 0), plain8[32:]), [("map-ignored", E), ("data-past-end", N)]),
        ("a map on a 24-bit file", build(field(field(h24, 6, 1), 7, 768), bytes(range(256)) * 3 + plain24[32:]),
         [("map-on-truecolor", E)]),
        ("width above 65535", build(field(h8, 1, h8[1] | 0x10000), plain8[32:]), [("field-high", E)]),
        ("depth above 65535", build(field(h8, 3, h8[3] | 0x10000), plain8[32:]), [("field-high", E)]),
        ("map length above 65535", build(field(h8, 7, h8[7] | 0x20000), plain8[32:]), [("field-high", E)]),
        ("embedded TIFF", build(field(h8, 5, 4), plain8[32:]), [("type-not-decoded", E)]),
        ("embedded IFF", build(field(h8, 5, 5), plain8[32:]), [("type-not-decoded", E)]),
        ("type 6", build(field(h8, 5, 6), plain8[32:]), [("type-unknown", E)]),
        ("RGB type", build(field(h24, 5, 3), plain24[32:]), []),
        ("depth 16", build(field(h24, 3, 16), plain24[32:]), [("depth", E)]),
        ("no rows", build(field(field(h24, 2, 0), 4, 0), b""), [("empty", E)]),
        ("byte-swapped signature", struct.pack("<I", 0x59A66A95) + plain8[4:], [("byte-swapped", E)]),
        ("a PNG", open(os.path.join(d, "..", "odd", "drawing.png"), "rb").read(), [("not-raster", E)]),
    ]
    # Pixels past the file's own map: a 16-entry map on 8-bit pixels (plain and run-length), a
    # 1-bit file with a map of one entry, a 4-bit file with three.
    px16 = bytearray(mapped16[80:])
    px16[h16[1] * 7 + 3] = 0x20
    cases.append(("an index past a 16-entry map", build(h16, mapped16[32:80] + bytes(px16)), [("index-past-map", E)]))
    rle16 = bytes(px16).replace(b"\x80", b"\x80\x00")
    cases.append(("an index past a 16-entry map, run-length", build(field(field(h16, 5, 2), 4, len(rle16)),
                                                                     mapped16[32:80] + rle16), [("index-past-map", E)]))
    cases.append(("1-bit, a 1-entry map", build([0x59A66A95, 9, 2, 1, 4, 1, 1, 3], b"\xff\xff\xff" + b"\x00\x00\x10\x00"),
                  [("index-past-map", E)]))
    cases.append(("4-bit, a 3-entry map", build([0x59A66A95, 3, 2, 4, 4, 1, 1, 9], bytes(9) + b"\x12\x0f\x21\x3f"),
                  [("index-past-map", E), ("depth-4", N)]))
    # Rows left unpadded, the file exactly that long (301 is odd at 8 bits).
    rows = b"".join(px8[i * 302:i * 302 + 301] for i in range(203))
    cases.append(("rows not padded", build(field(h8, 4, len(rows)), map8 + rows), [("rows-unpadded", E)]))
    return cases


def group_check(work):
    odd = os.path.join(work, "odd")
    base.run([ARGS.samples, odd, "--pnm"])
    files = dict(peer_files(work, odd))
    # Files of other writers and our own have no problem at all (our 4-bit
    # files only the note that several readers take no 4-bit file).
    for label, path in sorted(files.items()):
        rc, problems = check_json(path)
        want = [("depth-4", "note")] if "_4" in label else []
        check(rc == 0 and problems == want, "check %s: rc %d, %s" % (label, rc, problems))
    needed = ("pnmtorast-standard_drawing", "pnmtorast-rle_drawing", "pnmtorast-standard_photo", "ffmpeg-rle1_photo",
              "gm_colors16")
    if not check(all(n in files for n in needed), "peer writers missing for the damage table: %s"
                 % [n for n in needed if n not in files]):
        return
    d = os.path.join(work, "damaged")
    os.mkdir(d)
    paths = []
    for name, data, want in damaged_files(d, files):
        path = os.path.join(d, name.replace(" ", "_") + ".ras")
        with open(path, "wb") as f:
            f.write(data)
        rc, have = check_json(path)
        if want is None:  # the exact split of a cut stream depends on the writer; the cut must be an error
            check(rc == 1 and ("data-cut", "error") in have, "%s: rc %d, %s" % (name, rc, have))
        else:
            wanted_rc = 1 if any(s == "error" for _, s in want) else 0
            check(sorted(have) == sorted(want) and rc == wanted_rc,
                  "%s: have rc %d %s, want rc %d %s" % (name, rc, have, wanted_rc, want))
        # The text form: one line per problem, FILE: error|note: what.
        p = rasconv("check", path, expect_ok=False)
        lines = p.stdout.decode().splitlines()
        check(len(lines) == len(have) and all(l.startswith(path + ": error: ") or l.startswith(path + ": note: ")
                                              for l in lines), "%s: text %r" % (name, lines))
        paths.append((path, rc))
    # Exit status over several files: the worst; an unreadable file is 2 whatever the others are.
    good = files["pnmtorast-standard_drawing"]
    bad = next(p for p, rc in paths if rc == 1)
    note_only = next(p for p, rc in paths if rc == 0 and "old-type" in p)
    missing = os.path.join(d, "missing.ras")
    for args, rc in (([good, note_only], 0), ([good, bad], 1), ([bad, missing], 2), ([good, missing], 2),
                     ([d], 2), ([], 2), (["--bogus", good], 2)):
        p = rasconv("check", *args, expect_ok=False)
        check(p.returncode == rc, "check %s: rc %d, want %d" % (args, p.returncode, rc))
    p = rasconv("check", "-q", bad, expect_ok=False)
    check(p.returncode == 1 and p.stdout == b"" and p.stderr == b"", "check -q prints %r %r" % (p.stdout, p.stderr))
    p = rasconv("check", "-", stdin=open(bad, "rb").read(), expect_ok=False)
    check(p.returncode == 1 and p.stdout.startswith(b"-: error: "), "check - : %d %r" % (p.returncode, p.stdout))
    # Endless streams: judged from their first bytes, read no further than the header says.
    with open("/dev/zero", "rb") as zero:
        p = subprocess.run([ARGS.rasconv, "check", "-"], stdin=zero, capture_output=True, timeout=30)
    check(p.returncode == 1 and b"not a Sun Raster file" in p.stdout, "check - < /dev/zero: %d %r" % (p.returncode, p.stdout))
    endless = subprocess.Popen("printf '\\131\\246\\152\\225'; head -c 28 /dev/zero | tr '\\0' '\\1'; cat /dev/zero",
                               shell=True, stdout=subprocess.PIPE)
    p = subprocess.run([ARGS.rasconv, "check", "-"], stdin=endless.stdout, capture_output=True, timeout=30)
    endless.kill()
    endless.wait()
    check(p.returncode in (1, 2) and p.stdout + p.stderr, "check of an endless raster stream: %d %r %r"
          % (p.returncode, p.stdout, p.stderr))
    p = rasconv("check", "--json", good, missing, expect_ok=False)
    try:
        entries = json.loads(p.stdout)
        check([e["status"] for e in entries] == ["ok", "unreadable"] and p.returncode == 2, "check --json: %s" % entries)
    except ValueError:
        check(False, "check --json is not JSON: %r" % p.stdout[:200])

    # Past the map: the first pixel's row and index named; decode says so too, and converts.
    past = os.path.join(d, "4-bit,_a_3-entry_map.ras")
    p = rasconv("check", past, expect_ok=False)
    check(b"row 1, column 2 (index 3)" in p.stdout and b"1 pixel indexes past the 3 entries" in p.stdout,
          "check of a 4-bit file with 3 entries: %r" % p.stdout)
    for name in ("4-bit,_a_3-entry_map", "an_index_past_a_16-entry_map,_run-length"):
        src = os.path.join(d, name + ".ras")
        p = rasconv("decode", src, src + ".png")
        check(b"past the" in p.stderr and b"color map" in p.stderr and os.path.exists(src + ".png"),
              "decode of %s: %r" % (name, p.stderr))
    p = rasconv("decode", "-q", past, past + ".q.png")
    check(p.stderr == b"", "decode -q still warns: %r" % p.stderr)

    # The compression ratio of a stream cut short is that of what it makes, and there is none for
    # one that makes nothing (not the image's size over the few bytes there are).
    rle8 = open(files["pnmtorast-rle_drawing"], "rb").read()
    hr = header(rle8)
    for name, stream, made in (("half a stream", rle8[800:800 + (len(rle8) - 800) // 2], None),
                               ("one run of 256 in a 65535 x 65535 header", b"\x80\xff\x07", 256),
                               ("an escape and count alone", b"\x80\x05", 0)):
        width, height = (65535, 65535) if "65535" in name else (hr[1], hr[2])
        path = os.path.join(d, "ratio.ras")
        with open(path, "wb") as f:
            f.write(build([0x59A66A95, width, height, 8, len(stream), 2, 0, 0], stream))
        p = rasconv("info", "--verbose", "--json", path)
        lay = json.loads(p.stdout)[0].get("layout", {})
        made = lay.get("expandedSize") if made is None else made
        want = made / len(stream) if made else None
        got = lay.get("compressionRatio")
        check(got == want if want is None else got is not None and abs(got - want) < 1e-3,
              "%s: compressionRatio %s, want %s" % (name, got, want))
        text = rasconv("info", "--verbose", path).stdout.decode()
        check(("compression ratio      none" in text) if not made else ("%.2f:1" % want) in text,
              "%s: info --verbose says %r" % (name, [l for l in text.splitlines() if "ratio" in l]))

    # info --verbose: the fields as stored, and what follows from them.
    rle = files["pnmtorast-rle_drawing"]
    raw = open(rle, "rb").read()
    h = header(raw)
    p = rasconv("info", "--verbose", "--json", rle)
    i = json.loads(p.stdout)[0]
    want_header = dict(zip(["ras_magic", "ras_width", "ras_height", "ras_depth", "ras_length", "ras_type", "ras_maptype",
                            "ras_maplength"], h))
    check(i.get("header") == want_header, "info --verbose header: %s, want %s" % (i.get("header"), want_header))
    lay = i.get("layout", {})
    check(lay.get("rowLength") == 301 and lay.get("paddedRowLength") == 302 and lay.get("dataStart") == 32 + 768
          and lay.get("dataPresent") == len(raw) - 800 and lay.get("dataExpected") == 302 * 203
          and lay.get("expandedSize") == 302 * 203 and lay.get("mapEntries") == 256 and lay.get("mapRead") is True
          and abs(lay.get("compressionRatio", 0) - 302 * 203 / (len(raw) - 800)) < 1e-3 and i.get("problems") == []
          and i.get("formatName") == "RAS_RLE (288)", "info --verbose layout: %s" % i)
    gray = files["pnmtorast-standard_gray"]
    lay = json.loads(rasconv("info", "--verbose", "--json", gray).stdout)[0].get("layout", {})
    check(lay.get("mapGray") is True and lay.get("mapEntries") == 256, "gray map of pnmtorast: %s" % lay)
    lay = json.loads(rasconv("info", "--verbose", "--json", files["pnmtorast-standard_drawing"]).stdout)[0]["layout"]
    check(lay.get("mapGray") is False and lay.get("mapGrayRamp") is False, "color map of pnmtorast: %s" % lay)
    ours = files["rasconv_gray_default"]
    lay = json.loads(rasconv("info", "--verbose", "--json", ours).stdout)[0].get("layout", {})
    check(lay.get("mapGrayRamp") is True, "rasconv's 8-bit gray ramp: %s" % lay)
    p = rasconv("info", "--verbose", rle, os.path.join(d, "cut_in_half.ras"))
    text = p.stdout.decode()
    for words in ("ras_maplength          768", "ras_type               2 (RT_BYTE_ENCODED)", "padded to 302",
                  "expanding to %d" % (302 * 203), "compression ratio", "error: the image data is cut short"):
        check(words in text, "info --verbose lacks %r:\n%s" % (words, text))
    # The table names the format and says what IMAGE SIZE measures.
    p = rasconv("info", rle, files["pnmtorast-standard_photo"])
    check(b"RAS_RLE (288)" in p.stdout and b"RAS (55)" in p.stdout and b"BITMAP BYTES" in p.stdout,
          "info table: %r" % p.stdout)


# ---------------------------------------------------------------- JPEG and TIFF

def tiffinfo(path):
    im = Image.open(path)
    return im.mode, im.info.get("compression"), len(im.getpalette() or []) // 3 if im.mode == "P" else 0


def magick_rgba(path):
    """ImageMagick's reading of an image: (red, green, blue, alpha) at 16 bits, pixel by pixel."""
    p = subprocess.run([MAGICK, path, "-depth", "16", "-alpha", "on", "rgba:-"], capture_output=True)
    return [struct.unpack_from("=4H", p.stdout, i) for i in range(0, len(p.stdout), 8)]


MAGICK = "/usr/bin/convert-im6.q16"


def tiff_alpha(out):
    """TIFFs with alpha come out straight: associated (premultiplied) alpha undone, unassociated
    alpha kept as stored, at 8 and 16 bits, gray and RGB, in strips, planes and tiles, as
    ImageMagick reads them."""
    if not os.path.exists(MAGICK):
        base.SKIPS.append("no %s: TIFF alpha not compared" % MAGICK)
        return
    w, h = 17, 9
    rgba = bytearray()
    for i in range(w * h):  # every alpha, light and dark colors
        rgba += bytes(((i * 37) % 256, (i * 91 + 40) % 256, (255 - i * 13) % 256, (0, 9, 128, 255, i * 53 % 256)[i % 5]))
    rgba[0:4] = bytes((243, 253, 229, 9))
    pam = os.path.join(out, "alpha_source.pam")
    with open(pam, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h) + rgba)
    layouts = {"strip": [], "plane": ["-interlace", "plane"], "tile": ["-define", "tiff:tile-geometry=16x16"],
               "bottom-up": ["-orient", "BottomLeft"]}
    cases = [(a, d, c, l) for a in ("associated", "unassociated") for d in (8, 16) for c in ("rgb", "gray")
             for l in layouts]
    for alpha, depth, color, layout in cases:
        tif = os.path.join(out, "alpha_%s_%d_%s_%s.tif" % (alpha, depth, color, layout))
        subprocess.run([MAGICK, pam, "-alpha", "on", "-depth", str(depth), "-compress", "Zip",
                        "-define", "tiff:alpha=" + alpha] + (["-colorspace", "gray", "-type", "GrayscaleAlpha"]
                                                             if color == "gray" else []) + layouts[layout] + [tif],
                       check=True)
        # ImageMagick keeps a bottom-up file's rows as stored; the file says they run upwards.
        want = magick_rgba(tif)
        if layout == "bottom-up":
            want = [p for y in range(h - 1, -1, -1) for p in want[y * w:(y + 1) * w]]
        want = [tuple((v + 128) // 257 for v in p) for p in want]
        rasconv("encode", "-q", tif, tif + ".ras")
        got = Image.open(io.BytesIO(rasconv("decode", "--alpha", "--format", "png", tif + ".ras", "-").stdout))
        got = list(got.convert("RGBA").getdata())
        # Colors where alpha is 0 are no color at all. ImageMagick rounds twice (to 16 bits, then
        # here to 8), which can put a color that lies half way one below c * 255 / a rounded.
        bad = [(i, g, x) for i, (g, x) in enumerate(zip(got, want))
               if any(abs(u - v) > 1 for u, v in zip(g if x[3] else g[3:], x if x[3] else x[3:]))]
        check(len(got) == len(want) and not bad, "%s: %d pixels differ from ImageMagick's reading, first %s"
              % (os.path.basename(tif), len(bad), bad[:1]))
        if alpha == "associated" and depth == 8 and color == "rgb" and layout == "strip":
            check(got[0] == (255, 255, 227, 9), "(243, 253, 229, 9) premultiplied comes back as %s" % (got[0],))


def group_formats(work):
    odd = os.path.join(work, "odd")
    base.run([ARGS.samples, odd, "--pnm"])
    out = os.path.join(work, "out")
    os.mkdir(out)
    # Sun Raster -> TIFF -> Sun Raster gives back the same file; the TIFF is what the raster holds.
    # (sample, depth, TIFF mode seen by Pillow, palette entries)
    table = [("photo", 24, "RGB", 0), ("drawing", 8, "P", 256), ("drawing", 4, "P", 16), ("bilevel", 1, "1", 0),
             ("gray", 8, "L", 0), ("colors16", 8, "P", 256), ("colors16", 4, "P", 16), ("palette", 8, "P", 256),
             ("alpha", 32, "RGBA", 0)]
    for name, depth, mode, entries in table:
        src = os.path.join(odd, name + ".png")
        ras = os.path.join(out, "%s%d.ras" % (name, depth))
        rasconv("encode", "-q", "--depth", str(depth), src, ras)
        for compression in ("none", "deflate"):
            tif = os.path.join(out, "%s%d.%s.tif" % (name, depth, compression))
            rasconv("decode", *(["--alpha"] if depth == 32 else []), "--compression", compression, ras, tif)
            m, c, n = tiffinfo(tif)
            check(m == mode and n == entries and c == ("raw" if compression == "none" else "tiff_adobe_deflate"),
                  "%s: TIFF is %s, %s, %d entries; want %s, %s, %d" % (tif, m, c, n, mode, compression, entries))
            pmode = "RGBA" if depth == 32 else "RGB"
            check(differing(pixels(tif, pmode), pixels(src, pmode), len(pmode)) == 0, "%s: pixels differ" % tif)
            back = tif + ".ras"
            rasconv("encode", "-q", "--depth", str(depth), tif, back)
            check(open(back, "rb").read() == open(ras, "rb").read(), "%s: raster -> TIFF -> raster differs" % tif)
    # Other writers' TIFFs and JPEGs as inputs.
    for name in ("photo", "gray", "bilevel", "alpha"):
        src = os.path.join(odd, name + ".png")
        mode = "RGBA" if name == "alpha" else "RGB"
        for maker, ext, cmd in (("pillow", "tif", None), ("convert", "tif", "/usr/bin/convert %s -compress LZW %s"),
                                ("convert-zip", "tif", "/usr/bin/convert %s -compress Zip %s"),
                                ("gm", "tif", "gm convert %s %s")):
            path = os.path.join(out, "%s_%s.%s" % (maker, name, ext))
            if cmd is None:
                Image.open(src).save(path, compression="tiff_lzw")
            elif subprocess.run(cmd % (src, path), shell=True, capture_output=True).returncode != 0:
                continue
            ras = path + ".ras"
            rasconv("encode", "-q", path, ras)
            rasconv("decode", "--alpha", ras, ras + ".png")
            check(differing(pixels(ras + ".png", mode), pixels(src, mode), len(mode)) == 0,
                  "%s TIFF of %s: pixels differ after encode" % (maker, name))
    # JPEG: lossy, so compared by error; quality changes size; gray stays gray.
    ras = os.path.join(out, "photo24.ras")
    sizes = {}
    for q in (30, 90):
        jpg = os.path.join(out, "photo.q%d.jpg" % q)
        rasconv("decode", "--quality", str(q), ras, jpg)
        sizes[q] = os.path.getsize(jpg)
        err = base.mean_error(jpg, os.path.join(odd, "photo.png"))
        check(err < (12 if q == 30 else 5), "JPEG at quality %d: mean error %.1f" % (q, err))
        back = jpg + ".ras"
        rasconv("encode", "-q", jpg, back)
        rasconv("decode", back, back + ".png")
        check(differing(pixels(back + ".png"), pixels(jpg)) == 0, "JPEG -> raster differs from the JPEG's pixels")
    check(sizes[30] < sizes[90], "quality 30 is not smaller than 90: %s" % sizes)
    gray = os.path.join(out, "gray8.ras")
    jpg = os.path.join(out, "gray.jpg")
    rasconv("decode", gray, jpg)
    check(Image.open(jpg).mode == "L", "a gray raster gives a %s JPEG" % Image.open(jpg).mode)
    rasconv("encode", jpg, jpg + ".ras")
    check(json.loads(rasconv("info", "--json", jpg + ".ras").stdout)[0].get("depth") == 8, "gray JPEG not 8-bit")
    for maker, cmd in (("pillow", None), ("convert", "/usr/bin/convert %s -quality 80 %s"),
                       ("progressive", "/usr/bin/convert %s -interlace JPEG %s"), ("cjpeg", "pnmtojpeg %s > %s")):
        src = os.path.join(odd, "photo.ppm" if maker == "cjpeg" else "photo.png")
        path = os.path.join(out, "%s.jpg" % maker)
        if cmd is None:
            Image.open(src).save(path, quality=85)
        elif subprocess.run(cmd % (src, path), shell=True, capture_output=True).returncode != 0:
            continue
        rasconv("encode", "-q", path, path + ".ras")
        rasconv("decode", path + ".ras", path + ".png")
        d = differing(pixels(path + ".png"), pixels(path))
        # Decoders may differ in their last bit of IDCT and upsampling; Pillow's uses the same library.
        check(d == 0 or (maker != "pillow" and base.mean_error(path + ".png", path) < 1.0),
              "%s JPEG: %d pixels differ from Pillow's decode" % (maker, d))

    tiff_alpha(out)

    # A multi-page TIFF converts its first page, with a warning.
    pages = os.path.join(out, "pages.tif")
    Image.open(os.path.join(odd, "drawing.png")).save(pages, save_all=True,
                                                      append_images=[Image.open(os.path.join(odd, "photo.png"))])
    p = rasconv("encode", pages, pages + ".ras")
    check(b"more than one image" in p.stderr and b"first" in p.stderr, "multi-page TIFF: %r" % p.stderr)
    rasconv("decode", pages + ".ras", pages + ".png")
    check(differing(pixels(pages + ".png"), pixels(os.path.join(odd, "drawing.png"))) == 0, "page 1 differs")
    p = rasconv("encode", "-q", pages, pages + ".q.ras")
    check(p.stderr == b"", "-q does not silence the page warning: %r" % p.stderr)

    # Bad and hostile inputs: refused with the format named, nothing written.
    photo_jpg = open(os.path.join(out, "photo.q90.jpg"), "rb").read()
    tif_bytes = open(os.path.join(out, "photo24.none.tif"), "rb").read()
    big = bytearray(photo_jpg)
    sof = big.find(b"\xff\xc0")
    if sof < 0:
        sof = big.find(b"\xff\xc2")
    big[sof + 5:sof + 9] = struct.pack(">HH", 60000, 60000)  # 3.6 Gpx in the frame header
    tiff_big = bytearray(tif_bytes)
    bad = [
        ("cut.jpg", photo_jpg[:len(photo_jpg) // 2], "JPEG"),
        ("header.jpg", photo_jpg[:20], "JPEG"),
        ("huge.jpg", bytes(big), "limit"),
        ("cut.tif", tif_bytes[:len(tif_bytes) // 2], "TIFF"),
        ("header.tif", tif_bytes[:8], "TIFF"),
        ("garbage.tif", b"II*\0" + bytes(100), "TIFF"),
    ]
    for name, data, words in bad:
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(data)
        dest = path + ".ras"
        p = rasconv("encode", path, dest, expect_ok=False)
        check(p.returncode == 1 and words.encode() in p.stderr and not os.path.exists(dest),
              "encode %s: rc %d, %r" % (name, p.returncode, p.stderr[:300]))
    # JPEG holds no alpha: refused, not dropped in silence.
    p = rasconv("decode", "--alpha", os.path.join(out, "alpha32.ras"), os.path.join(out, "alpha.jpg"), expect_ok=False)
    check(p.returncode == 1 and b"alpha" in p.stderr and not os.path.exists(os.path.join(out, "alpha.jpg")),
          "--alpha to JPEG: %r" % p.stderr)
    for args, words in ((["--quality", "0"], b"--quality"), (["--quality", "x"], b"--quality"),
                        (["--compression", "lzw"], b"--compression")):
        p = rasconv("decode", *args, ras, os.path.join(out, "x.jpg"), expect_ok=False)
        check(p.returncode == 2 and words in p.stderr, "decode %s: rc %d %r" % (args, p.returncode, p.stderr))
    # A write error is reported with the output named, for each writer and either kind of descriptor.
    if os.path.exists("/dev/full"):
        for fmt in ("jpg", "tif"):
            p = rasconv("decode", "--format", fmt, ras, "/dev/full", expect_ok=False)
            check(p.returncode == 1 and b"/dev/full: cannot write" in p.stderr, "%s to /dev/full: %d %r"
                  % (fmt, p.returncode, p.stderr))
            with open("/dev/full", "wb") as full:
                p = subprocess.run([ARGS.rasconv, "decode", "--format", fmt, ras, "-"], stdout=full,
                                   capture_output=False, stderr=subprocess.PIPE)
            check(p.returncode == 1 and b"standard output: cannot write" in p.stderr, "%s to stdout on /dev/full: %d %r"
                  % (fmt, p.returncode, p.stderr))
    # TIFF to standard output (a pipe cannot seek): built in memory, then written.
    p = rasconv("decode", "--format", "tif", ras, "-")
    check(p.stdout[:4] == b"II*\0" and differing(pixels(p.stdout), pixels(os.path.join(odd, "photo.png"))) == 0,
          "TIFF to a pipe: %r" % p.stdout[:8])


# ---------------------------------------------------------------- -j

def group_jobs(work):
    odd = os.path.join(work, "odd")
    base.run([ARGS.samples, odd, "--pnm"])
    src = os.path.join(work, "src")
    os.mkdir(src)
    # A batch with good files of every kind and bad ones between them.
    pngs = []
    for k in range(3):
        for name in SAMPLES:
            path = os.path.join(src, "%d_%s.png" % (k, name))
            shutil.copy(os.path.join(odd, name + ".png"), path)
            pngs.append(path)
    bad = os.path.join(src, "1_bad.png")
    with open(bad, "wb") as f:
        f.write(b"not an image")
    pngs.insert(5, bad)
    pngs.insert(12, os.path.join(src, "missing.png"))
    results = {}
    for n in ("1", "4", "16"):
        out = os.path.join(work, "ras%s" % n)
        p = rasconv("encode", "--rle", "-j", n, *pngs, "--out-dir", out, expect_ok=False)
        results[n] = (p.returncode, p.stderr.replace(out.encode(), b"OUT"),
                      {f: open(os.path.join(out, f), "rb").read() for f in sorted(os.listdir(out))})
    check(results["1"][0] == 1 and b"1_bad.png" in results["1"][1], "-j 1 batch: %r" % (results["1"][:2],))
    for n in ("4", "16"):
        check(results[n][0] == results["1"][0], "-j %s exit %d, -j 1 %d" % (n, results[n][0], results["1"][0]))
        check(results[n][1] == results["1"][1], "-j %s messages differ:\n%s\n---\n%s"
              % (n, results[n][1].decode(), results["1"][1].decode()))
        check(results[n][2] == results["1"][2], "-j %s outputs differ from -j 1" % n)
    # Decode the same way, to every format.
    rasdir = os.path.join(work, "ras1")
    inputs = [os.path.join(rasdir, f) for f in sorted(os.listdir(rasdir))]
    for fmt in ("png", "tif", "jpg", "pam"):
        got = {}
        for n in ("1", "8"):
            out = os.path.join(work, "dec_%s_%s" % (fmt, n))
            p = rasconv("decode", "--alpha" if fmt != "jpg" else "-q", "--format", fmt, "-j", n, *inputs,
                        "--out-dir", out, expect_ok=False)
            got[n] = (p.returncode, p.stderr.replace(out.encode(), b"OUT"),
                      {f: open(os.path.join(out, f), "rb").read() for f in sorted(os.listdir(out))})
        check(got["8"] == got["1"], "decode --format %s: -j 8 differs from -j 1: %r / %r" % (fmt, got["8"][:2], got["1"][:2]))
    for args in (["-j", "0"], ["-j", "x"], ["--jobs=-3"], ["--memory", "lots"], ["--memory", "0"]):
        p = rasconv("decode", *args, inputs[0], "--out-dir", os.path.join(work, "u"), expect_ok=False)
        check(p.returncode == 2, "decode %s: rc %d %r" % (args, p.returncode, p.stderr))

    # The memory budget: outputs that are FIFOs hold each started conversion
    # at its output until the test reads it. With room for two conversions
    # (each plain 24-bit decode is reckoned at a little over 16 MiB), a third
    # must not start while two are held; with room for all, three run at once.
    import select, time
    ras = os.path.join(work, "ras1", "0_photo.ras")
    plain = os.path.join(work, "plain.ras")
    rasconv("encode", "--depth", "24", os.path.join(odd, "photo.png"), plain)
    for budget, want_running in (("40M", 2), ("4G", 3)):
        d = os.path.join(work, "fifo_%s" % budget)
        os.mkdir(d)
        ins = []
        for k in range(4):
            path = os.path.join(d, "in%d.ras" % k)
            shutil.copy(plain, path)
            ins.append(path)
            os.mkfifo(os.path.join(d, "in%d.png" % k))
        proc = subprocess.Popen([ARGS.rasconv, "decode", "-q", "-j", "3", "--memory", budget, *ins, "--out-dir", d],
                                stderr=subprocess.PIPE)
        readers = [os.open(os.path.join(d, "in%d.png" % k), os.O_RDONLY | os.O_NONBLOCK) for k in range(4)]
        # Each PNG is larger than a pipe holds, so a started writer stays blocked until it is read.
        deadline = time.time() + 20
        started = set()
        while time.time() < deadline and len(started) < want_running:
            ready, _, _ = select.select([r for r in readers if readers.index(r) not in started], [], [], 0.2)
            for r in ready:
                started.add(readers.index(r))
        time.sleep(1.0)  # time for a conversion that should not start to show itself
        ready, _, _ = select.select(readers, [], [], 0)
        running = {readers.index(r) for r in ready}
        check(running == set(range(want_running)), "--memory %s -j 3: running %s while %s are held, want %s"
              % (budget, sorted(running), sorted(started), list(range(want_running))))
        data = {k: b"" for k in range(4)}
        while proc.poll() is None or any(readers):
            live = [r for r in readers if r is not None]
            if not live:
                break
            ready, _, _ = select.select(live, [], [], 0.5)
            for r in ready:
                k = readers.index(r)
                chunk = os.read(r, 1 << 16)
                if chunk:
                    data[k] += chunk
                elif proc.poll() is not None or len(data[k]) > 0:
                    os.close(r)
                    readers[k] = None
            if time.time() > deadline + 30:
                break
        proc.wait(timeout=30)
        want = pixels(os.path.join(odd, "photo.png"))
        check(proc.returncode == 0 and all(differing(pixels(data[k]), want) == 0 for k in range(4)),
              "--memory %s: rc %s, outputs %s" % (budget, proc.returncode, [len(v) for v in data.values()]))


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--build-dir", default="")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--group", required=True, choices=["install", "check", "formats", "jobs"])
    ARGS = ap.parse_args()
    base.ARGS = ARGS
    return base.run_group(ARGS.group, globals()["group_" + ARGS.group], "rasconv_features_")


if __name__ == "__main__":
    sys.exit(main())
