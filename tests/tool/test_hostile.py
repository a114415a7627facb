#!/usr/bin/python3
"""rasconv as a careless and a hostile user meets it: outputs of another image
format, workers and temporary files under signals and limits, and the
messages and options around them. Run by CTest, one group per test:

  test_hostile.py --rasconv PATH --samples PATH --group kinds|workers|limits|messages

  kinds     no output written into a file named for or holding another format
  workers   -j batches whose parent or workers are killed: no orphan, no temporary file
  limits    a low open-file limit and a file-size limit
  messages  number options by one rule, closed pipes, --out-dir, options
            that do not apply, terminals, extended attributes and hard links
"""
import argparse
import ctypes
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_rasconv as base  # noqa: E402  (check, run, pixels, differing, make_samples)
import safety_groups  # noqa: E402  (tool, write, sha)
from test_rasconv import check  # noqa: E402

from PIL import Image  # noqa: E402

safety_groups.T = base
tool, write, sha = safety_groups.tool, safety_groups.write, safety_groups.sha
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "rasconv.md")


def temporaries(d):
    return sorted(f for f in os.listdir(d) if ".rasconv-" in f) if os.path.isdir(d) else []


# ---------------------------------------------------------------- kinds

def other_formats(d, src_png):
    """{extension: bytes} of a small file of each format rasconv does not write:
    made by Pillow where it writes the format, else a header as the format's
    writers begin it."""
    im = Image.open(src_png).convert("RGB").resize((16, 16))
    made = {}
    for ext, fmt in (("gif", "GIF"), ("bmp", "BMP"), ("tga", "TGA"), ("ico", "ICO"), ("webp", "WEBP"),
                     ("jp2", "JPEG2000"), ("pcx", "PCX"), ("sgi", "SGI"), ("qoi", "QOI")):
        path = os.path.join(d, "made." + ext)
        try:
            im.save(path, fmt)
            made[ext] = sha(path)
        except (KeyError, OSError, ValueError):
            base.SKIPS.append("Pillow does not write %s: a header of it is used" % fmt)
        if os.path.exists(path):
            os.unlink(path)
    made.setdefault("gif", b"GIF89a\x10\x00\x10\x00\x80\x00\x00" + bytes(40))
    made.setdefault("bmp", b"BM" + bytes(12) + b"\x28\x00\x00\x00" + bytes(40))
    made.setdefault("webp", b"RIFF\x24\x00\x00\x00WEBPVP8 " + bytes(40))
    made.setdefault("jp2", b"\x00\x00\x00\x0cjP  \r\n\x87\n" + bytes(40))
    made.setdefault("ico", b"\x00\x00\x01\x00\x01\x00\x10\x10\x00\x00\x01\x00\x20\x00" + bytes(40))
    # A TGA without the version 2 footer: told by its header fields alone.
    made["tga_v1"] = bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 16, 0, 24, 0]) + bytes(768)
    made["xpm"] = b'/* XPM */\nstatic char *x[] = {\n"1 1 1 1",\n"a c #ff0000",\n"a"\n};\n'
    made["heic"] = b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + bytes(40)
    made["avif"] = b"\x00\x00\x00\x1cftypavif\x00\x00\x00\x00avifmif1miaf" + bytes(40)
    made["exr"] = b"\x76\x2f\x31\x01\x02\x00\x00\x00channels\x00chlist\x00" + bytes(40)
    made["psd"] = b"8BPS\x00\x01" + bytes(6) + b"\x00\x03\x00\x00\x00\x10\x00\x00\x00\x10\x00\x08\x00\x03" + bytes(40)
    made["xcf"] = b"gimp xcf v011\x00\x00\x00\x00\x10\x00\x00\x00\x10" + bytes(40)
    return made


def documented_extensions():
    """The extensions of the table 'Outputs of another format' in docs/rasconv.md."""
    text = open(DOCS).read()
    at = text.find("### Outputs of another format")
    section = text[at:text.find("\n## ", at)] if at >= 0 else ""
    exts = set()
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and cells[1].startswith("`"):
            exts.update(re.findall(r"`\.([a-z0-9]+)`", cells[1]))
    return exts


def group_kinds(work):
    odd, _ = base.make_samples(work)
    d = os.path.join(work, "kinds")
    os.mkdir(d)
    png = os.path.join(odd, "photo.png")
    ppm = os.path.join(odd, "photo.ppm")
    ras = os.path.join(d, "photo.ras")
    base.rasconv("encode", "-q", png, ras)
    ras_bytes, png_bytes = sha(ras), sha(png)
    others = other_formats(d, png)
    ours = {"ras": ras_bytes, "png": png_bytes, "ppm": sha(ppm), "jpg": base.rasconv("decode", ras, "-", "-f", "jpg").stdout,
            "tif": base.rasconv("decode", ras, "-", "-f", "tif").stdout}

    # 1. A name of another format: a usage error, whether the file exists or
    # not, and nothing is written; --force writes into it; -n still keeps it.
    docs = documented_extensions()
    required = {"gif", "bmp", "webp", "tga", "ico", "xpm", "jp2", "heic", "avif", "exr", "psd", "xcf",
                "ras", "png", "ppm", "pgm", "pbm", "pam", "jpg", "jpeg", "tif", "tiff"}
    check(required <= docs, "docs/rasconv.md does not list %s" % sorted(required - docs))
    for ext in sorted(docs):
        for exists in (False, True):
            out = os.path.join(d, "named.%s" % ext)
            if exists:
                write(out, b"kept")
            elif os.path.exists(out):
                os.unlink(out)
            if ext != "ras" and ext not in ("rs", "sun", "rast", "im1", "im8", "im24", "im32"):
                p = tool("encode", "-q", png, out)
                check(p["rc"] == 2 and "encode writes Sun Raster" in p["err"] and
                      (sha(out) == b"kept" if exists else not os.path.exists(out)),
                      "encode into a%s .%s: rc %s %r" % ("n existing" if exists else " new", ext, p["rc"], p["err"]))
            if ext not in ("png", "pbm", "pgm", "ppm", "pnm", "pam", "jpg", "jpeg", "jpe", "tif", "tiff"):
                p = tool("decode", "-q", ras, out, "--format", "png")
                check(p["rc"] == 2 and "does not write" in p["err"] and
                      (sha(out) == b"kept" if exists else not os.path.exists(out)),
                      "decode --format png into a%s .%s: rc %s %r" % ("n existing" if exists else " new", ext,
                                                                     p["rc"], p["err"]))
    # The cases, then --force and -n.
    victim = write(os.path.join(d, "victim.gif"), png_bytes)
    p = tool("encode", "-q", ppm, victim)
    check(p["rc"] == 2 and sha(victim) == png_bytes, "encode into victim.gif: rc %s %r" % (p["rc"], p["err"]))
    other = write(os.path.join(d, "other.ras"), ras_bytes)
    p = tool("decode", "-q", ras, other, "--format", "png")
    check(p["rc"] == 2 and sha(other) == ras_bytes, "decode --format png into other.ras: rc %s %r" % (p["rc"], p["err"]))
    p = tool("encode", "-q", "--force", ppm, victim)
    check(p["rc"] == 0 and sha(victim)[:4] == b"\x59\xa6\x6a\x95", "encode --force into victim.gif: rc %s %r" %
          (p["rc"], p["err"]))
    write(victim, png_bytes)
    p = tool("encode", "-q", "--force", "-n", ppm, victim)
    check(p["rc"] == 1 and "no-clobber" in p["err"] and sha(victim) == png_bytes,
          "encode --force -n onto victim.gif: rc %s %r" % (p["rc"], p["err"]))

    # 2. Content of another format under the right name: a conversion error
    # (1), the file kept; the same format is replaced; --force replaces any.
    for cmd, src, ext, magic in (("encode", png, "ras", b"\x59\xa6\x6a\x95"), ("decode", ras, "png", b"\x89PNG"),
                                 ("decode", ras, "ppm", b"P6"), ("decode", ras, "jpg", b"\xff\xd8\xff"),
                                 ("decode", ras, "tif", b"II*\x00")):
        held = dict(others)
        held.update({k: v for k, v in ours.items() if k != ext})
        for kind, data in sorted(held.items()):
            if ext == "ppm" and kind in ("ppm",):
                continue
            out = write(os.path.join(d, "held.%s" % ext), data)
            p = tool(cmd, "-q", src, out)
            check(p["rc"] == 1 and "another format" in p["err"] and sha(out) == data,
                  "%s over a %s file named .%s: rc %s %r, kept %s" % (cmd, kind, ext, p["rc"], p["err"], sha(out) == data))
        out = write(os.path.join(d, "same.%s" % ext), ours[ext])
        p = tool(cmd, "-q", src, out)
        check(p["rc"] == 0 and sha(out)[:len(magic)] == magic, "%s over a %s file of its own format: rc %s %r" %
              (cmd, ext, p["rc"], p["err"]))
        out = write(os.path.join(d, "forced.%s" % ext), others["gif"])
        p = tool(cmd, "-q", "--force", src, out)
        check(p["rc"] == 0 and sha(out)[:len(magic)] == magic, "%s --force over a GIF named .%s: rc %s %r" %
              (cmd, ext, p["rc"], p["err"]))
        # Through a symbolic link, the file it leads to is judged.
        target = write(os.path.join(d, "target.%s" % ext), others["bmp"])
        link = os.path.join(d, "link.%s" % ext)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.path.basename(target), link)
        p = tool(cmd, "-q", src, link)
        check(p["rc"] == 1 and sha(target) == others["bmp"], "%s through a link to a BMP: rc %s %r" %
              (cmd, p["rc"], p["err"]))
    # Text and unknown bytes are replaced as before (only image signatures refuse).
    for data in (b"old", b"PNG but not one", b"BMnot a bitmap" + bytes(40)):
        out = write(os.path.join(d, "text.png"), data)
        p = tool("decode", "-q", ras, out)
        check(p["rc"] == 0 and sha(out)[:4] == b"\x89PNG", "decode over %r: rc %s %r" % (data[:12], p["rc"], p["err"]))
    # A batch: the conversion whose output holds another format fails, the others are made.
    batch = os.path.join(d, "batch")
    os.mkdir(batch)
    ins = []
    for k in range(3):
        ins.append(os.path.join(d, "b%d.ras" % k))
        shutil.copy(ras, ins[-1])
    write(os.path.join(batch, "b1.png"), others["gif"])
    for jobs in ("1", "3"):
        p = tool("decode", "-q", "-j", jobs, *ins, "--out-dir", batch)
        check(p["rc"] == 1 and "b1.ras" in p["err"] and "GIF" in p["err"] and sha(os.path.join(batch, "b1.png")) == others["gif"]
              and all(sha(os.path.join(batch, "b%d.png" % k))[:4] == b"\x89PNG" for k in (0, 2)),
              "-j %s batch with a GIF among its outputs: rc %s %r" % (jobs, p["rc"], p["err"]))


# ---------------------------------------------------------------- workers

def set_subreaper():
    """Orphans of the processes this test starts come back to it, so that a
    worker left running by a killed parent is seen (and reaped)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    except OSError:
        return False


def children_of(pid):
    kids = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        pass
    return kids


def running(pid):
    """Whether pid is a live process (a zombie is not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def reap():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def slow_batch(work, count, size="2000x2000"):
    """count Sun Raster files that each take a while to decode at --png-level 9."""
    d = os.path.join(work, "slow_src")
    if not os.path.isdir(d):
        base.run([base.ARGS.samples, d, "--size", size, "--only", "photo"])
        base.rasconv("encode", "-q", "--depth", "24", os.path.join(d, "photo.png"), os.path.join(d, "photo.ras"))
    ins = []
    for k in range(count):
        path = os.path.join(d, "s%02d.ras" % k)
        if not os.path.exists(path):
            os.link(os.path.join(d, "photo.ras"), path)
        ins.append(path)
    return ins


def start_batch(ins, out, jobs):
    # INT as a shell's foreground job has it (CTest run from a script in the background would pass it on ignored).
    proc = subprocess.Popen([base.ARGS.rasconv, "decode", "-q", "--png-level", "9", "-j", str(jobs)] + ins +
                            ["--out-dir", out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # Until every worker has made its temporary file.
    deadline = time.time() + 20
    while time.time() < deadline and len(temporaries(out)) < jobs and proc.poll() is None:
        time.sleep(0.01)
    return proc


def group_workers(work):
    subreaper = set_subreaper()
    if not subreaper:
        base.SKIPS.append("no child subreaper: orphans are looked for while the test runs only")
    ins = slow_batch(work, 6)
    # 5. The parent killed alone (TERM, INT, KILL, and signals no one
    # handles): its workers end with it and leave no temporary file.
    for k, sig in enumerate((signal.SIGTERM, signal.SIGINT, signal.SIGKILL, signal.SIGUSR1, signal.SIGALRM)):
        out = os.path.join(work, "parent_%d" % k)
        proc = start_batch(ins, out, 3)
        workers = children_of(proc.pid)
        os.kill(proc.pid, sig)
        proc.wait(timeout=30)
        at_death = sorted(os.listdir(out))
        # A worker lives on for a moment at most (it is sent SIGTERM as its
        # parent dies); a conversion takes several times longer.
        deadline = time.time() + 1.0
        while time.time() < deadline and (any(running(w) for w in workers) or temporaries(out)):
            time.sleep(0.02)
        left = [w for w in workers if running(w)]
        check(len(workers) == 3 and not left and not temporaries(out),
              "parent killed with %s: workers %s, still running %s, temporary files %s" %
              (signal.Signals(sig).name, workers, left, temporaries(out)))
        # Nothing is written after the parent's death either.
        time.sleep(2.0)
        after = sorted(os.listdir(out))
        check(set(after) <= set(at_death), "parent killed with %s: files appeared after it died: %s" %
              (signal.Signals(sig).name, sorted(set(after) - set(at_death))))
        for w in left:
            os.kill(w, signal.SIGKILL)
        reap()

    # 6. A worker killed by any signal, KILL among them: the parent removes the
    # temporary file it reported, names the input, and the batch goes on.
    for k, sig in enumerate((signal.SIGKILL, signal.SIGUSR1, signal.SIGALRM, signal.SIGTERM, signal.SIGUSR2)):
        out = os.path.join(work, "worker_%d" % k)
        proc = start_batch(ins, out, 3)
        workers = children_of(proc.pid)
        victim = workers[1] if len(workers) > 1 else None
        if victim:
            os.kill(victim, sig)
        err = proc.communicate(timeout=120)[1].decode(errors="replace")
        made = sorted(f for f in os.listdir(out) if f.endswith(".png"))
        check(victim and proc.returncode == 1 and "s01.ras: the conversion was ended by signal %d" % sig in err and
              not temporaries(out) and len(made) == 5 and "s01.png" not in made,
              "worker killed with %s: rc %s, %r, outputs %s, temporary files %s" %
              (signal.Signals(sig).name, proc.returncode, err, made, temporaries(out)))
        if sig == signal.SIGKILL:
            check("temporary file" in err and "was removed" in err, "worker killed: the message does not say "
                  "the temporary file was removed: %r" % err)
    # A conversion in the tool's own process (-j 1) ended by a signal it can catch leaves nothing.
    for sig in (signal.SIGUSR1, signal.SIGALRM, signal.SIGTERM, signal.SIGHUP):
        out = os.path.join(work, "single_%d" % sig)
        proc = start_batch(ins[:2], out, 1)
        os.kill(proc.pid, sig)
        proc.wait(timeout=30)
        check(proc.returncode == -sig and not temporaries(out), "-j 1 killed with %s: rc %s, temporary files %s" %
              (signal.Signals(sig).name, proc.returncode, temporaries(out)))
    reap()


# ---------------------------------------------------------------- limits

def limited(args, nofile=None, fsize=None, timeout=300):
    import resource

    def limits():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    p = subprocess.run([base.ARGS.rasconv] + [str(a) for a in args], capture_output=True, preexec_fn=limits,
                       timeout=timeout)
    return p.returncode, p.stderr.decode(errors="replace")


def group_limits(work):
    odd, _ = base.make_samples(work)
    d = os.path.join(work, "limits")
    os.mkdir(d)
    ras = os.path.join(d, "one.ras")
    base.rasconv("encode", "-q", os.path.join(odd, "drawing.png"), ras)
    # 7. With 64 descriptors, -j 1024 converts what -j 1 converts: a worker
    # holds no other worker's pipe.
    ins = []
    for k in range(400):
        ins.append(os.path.join(d, "f%03d.ras" % k))
        os.link(ras, ins[-1])
    for jobs in ("1", "1024"):
        out = os.path.join(d, "out_%s" % jobs)
        rc, err = limited(["decode", "-q", "-j", jobs] + ins + ["--out-dir", out], nofile=64)
        made = len([f for f in os.listdir(out) if f.endswith(".png")]) if os.path.isdir(out) else 0
        check(rc == 0 and made == len(ins) and not temporaries(out),
              "-j %s under ulimit -n 64: rc %s, %d of %d made, %r" % (jobs, rc, made, len(ins), err[:300]))
    # "cannot open the file" says why: four descriptors leave none for the
    # module's own open. (A sanitizer's runtime needs descriptors of its own.)
    with open(base.ARGS.rasconv, "rb") as f:
        sanitized = b"AddressSanitizer" in f.read()
    if sanitized:
        base.SKIPS.append("a sanitizer build: the run with four descriptors is not made")
    else:
        rc, err = limited(["info", ras], nofile=4)
        check(rc == 1 and "cannot open the file (Too many open files)" in err,
              "info under ulimit -n 4: rc %s %r" % (rc, err))
    # 6. A file-size limit: the write fails with the system's reason, no signal
    # ends the tool, and no temporary file is left; -j 1 and -j 2 alike.
    big = slow_batch(work, 2, size="1000x1000")
    for cmd, src, out in (("decode", big[0], os.path.join(d, "fz.png")), ("encode", os.path.join(work, "slow_src", "photo.png"),
                                                                         os.path.join(d, "fz.ras"))):
        rc, err = limited([cmd, "-q", src, out], fsize=100 << 10)
        check(rc == 1 and "File too large" in err and not os.path.exists(out) and not temporaries(d),
              "%s under ulimit -f 100: rc %s %r, temporary files %s" % (cmd, rc, err, temporaries(d)))
    out = os.path.join(d, "fz_batch")
    rc, err = limited(["decode", "-q", "-j", "2"] + big + ["--out-dir", out], fsize=100 << 10)
    check(rc == 1 and err.count("File too large") == 2 and not temporaries(out),
          "-j 2 under ulimit -f 100: rc %s %r, temporary files %s" % (rc, err, temporaries(out)))


# ---------------------------------------------------------------- messages

def on_terminal(args):
    """rasconv with standard output on a terminal; (rc, bytes the terminal got, standard error)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([base.ARGS.rasconv] + [str(a) for a in args], stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    got = b""
    os.set_blocking(master, False)
    while True:
        try:
            chunk = os.read(master, 1 << 16)
            if not chunk:
                break
            got += chunk
        except BlockingIOError:
            if proc.poll() is not None:
                break
            time.sleep(0.01)
        except OSError:
            break
    err = proc.stderr.read().decode(errors="replace")
    proc.wait()
    os.close(master)
    return proc.returncode, got, err


def group_messages(work):
    odd, _ = base.make_samples(work)
    d = os.path.join(work, "messages")
    os.mkdir(d)
    png = os.path.join(odd, "photo.png")
    ras = os.path.join(d, "photo.ras")
    base.rasconv("encode", "-q", png, ras)

    # 10. Every number option by one rule: digits only, within its range, never wrapped.
    refused = [["--memory", "-1"], ["--memory", "18446744073709551616"], ["--memory", "99999999999999999999"],
               ["--memory", "16777216T"], ["--memory", " 512M"], ["--memory", "+512M"], ["--memory", "0"],
               ["--memory", "1e30"], ["--quality", " 50"], ["--quality", "+50"], ["--quality", "4294967346"],
               ["-j", " 2"], ["-j", "+2"], ["--jobs", "18446744073709551618"], ["--png-level", " 3"],
               ["--png-level", "-0"], ["--max-pixels", " 1"], ["--max-pixels", "18446744073709551616"],
               ["--quality", "50 "], ["-j", "0x2"]]
    for args in refused:
        p = tool("decode", "-q", *args, ras, os.path.join(d, "n.jpg"))
        check(p["rc"] == 2 and args[-1] in p["err"], "decode %s: rc %s %r" % (args, p["rc"], p["err"]))
    for args in (["--memory", "512M"], ["--memory", "16777215T"], ["--quality", "050"], ["-j", "2"],
                 ["--png-level", "9"], ["--max-pixels", "18446744073709551615"]):
        out = os.path.join(d, "n.png" if args[0] == "--png-level" else "n.jpg")
        p = tool("decode", "-q", *args, ras, out)
        check(p["rc"] == 0, "decode %s: rc %s %r" % (args, p["rc"], p["err"]))

    # 13. A closed pipe on standard output says so.
    for args in (["decode", ras, "-"], ["encode", png, "-"], ["info", "--json"] + [ras] * 2000):
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([base.ARGS.rasconv] + args, stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        err = p.stderr.decode(errors="replace")
        check(p.returncode == 1 and "standard output was closed (Broken pipe)" in err and "disk full" not in err,
              "%s into a closed pipe: rc %s %r" % (args[0], p.returncode, err))

    # 15. --out-dir: a file or a device is not a directory; '-' is refused; a
    # directory made for a batch that converted nothing is not left behind.
    afile = write(os.path.join(d, "a.ppm"), b"P6\n1 1\n255\nabc")
    for target in (afile, "/dev/null"):
        p = tool("decode", ras, "-o", target)
        check(p["rc"] == 1 and "not a directory" in p["err"] and "File exists" not in p["err"],
              "-o %s: rc %s %r" % (target, p["rc"], p["err"]))
    check(sha(afile) == b"P6\n1 1\n255\nabc", "-o a.ppm harmed the file")
    p = tool("decode", ras, "-o", "-", cwd=d)
    check(p["rc"] == 2 and not os.path.exists(os.path.join(d, "-")), "-o -: rc %s %r, made '-' %s" %
          (p["rc"], p["err"], os.path.exists(os.path.join(d, "-"))))
    for cmd, src in (("decode", os.path.join(d, "missing.ras")), ("encode", os.path.join(d, "missing.png")),
                     ("decode", afile)):
        fresh = os.path.join(d, "fresh_" + cmd)
        p = tool(cmd, src, src, "-o", fresh)
        check(p["rc"] == 1 and not os.path.exists(fresh), "%s of nothing convertible -o fresh: rc %s, directory made %s" %
              (cmd, p["rc"], os.path.exists(fresh)))
    fresh = os.path.join(d, "fresh_some")
    p = tool("decode", "-q", ras, os.path.join(d, "missing.ras"), "-o", fresh)
    check(p["rc"] == 1 and os.path.exists(os.path.join(fresh, "photo.png")), "one of two converted: rc %s %r" %
          (p["rc"], p["err"]))

    # 17. Options that do not act on the output are warned about (and -q hushes it).
    for args, out, words in ((["--quality", "50"], "w.png", "--quality applies to JPEG"),
                             (["--png-level", "9"], "w.jpg", "--png-level applies to PNG"),
                             (["--compression", "deflate"], "w.png", "--compression applies to TIFF"),
                             (["--quality", "50"], "-", "--quality applies to JPEG")):
        p = tool("decode", *args, ras, out if out == "-" else os.path.join(d, out), stdout=subprocess.DEVNULL)
        check(p["rc"] == 0 and words in p["err"], "decode %s to %s: rc %s, no warning: %r" % (args, out, p["rc"], p["err"]))
        p = tool("decode", "-q", *args, ras, out if out == "-" else os.path.join(d, out), stdout=subprocess.DEVNULL)
        check(p["rc"] == 0 and p["err"] == "", "decode -q %s to %s said %r" % (args, out, p["err"]))
    for args, out in ((["--quality", "50"], "w.jpg"), (["--png-level", "9"], "w.png"),
                      (["--compression", "deflate"], "w.tif")):
        p = tool("decode", *args, ras, os.path.join(d, out))
        check(p["rc"] == 0 and p["err"] == "", "decode %s to %s warned: %r" % (args, out, p["err"]))
    # Image data is not written to a terminal, unless --force.
    for args in (["decode", ras, "-"], ["encode", png, "-"]):
        rc, got, err = on_terminal(args)
        check(rc == 1 and "terminal" in err and len(got) < 100, "%s to a terminal: rc %s, %d bytes shown, %r" %
              (args[0], rc, len(got), err))
        rc, got, err = on_terminal(args[:1] + ["--force"] + args[1:])
        check(rc == 0 and len(got) > 1000, "%s --force to a terminal: rc %s, %d bytes, %r" % (args[0], rc, len(got), err))

    # 18. A replaced file keeps its extended attributes; a hard-linked twin
    # keeps the old content (the name gets a new file, as documented).
    for cmd, src, name in (("decode", ras, "x.png"), ("encode", png, "x.ras")):
        out = write(os.path.join(d, name), b"old")
        twin = os.path.join(d, "twin_" + name)
        os.link(out, twin)
        try:
            os.setxattr(out, "user.rasconv.test", b"kept")
        except OSError as e:
            base.SKIPS.append("the file system takes no user attributes (%s)" % e)
            os.unlink(twin)
            continue
        p = tool(cmd, "-q", src, out)
        try:
            kept = os.getxattr(out, "user.rasconv.test")
        except OSError:
            kept = None
        check(p["rc"] == 0 and kept == b"kept", "%s over a file with an attribute: rc %s, attribute %r" %
              (cmd, p["rc"], kept))
        check(sha(twin) == b"old" and sha(out) != b"old" and os.stat(out).st_nlink == 1,
              "%s over a hard-linked file: twin %r, output %r" % (cmd, sha(twin)[:8], sha(out)[:8]))
        os.unlink(twin)
    docs = open(DOCS).read()
    check("hard link" in docs and "extended attributes" in docs, "docs/rasconv.md says nothing of links or attributes")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--group", required=True, choices=["kinds", "workers", "limits", "messages"])
    base.ARGS = ap.parse_args()
    return base.run_group(base.ARGS.group, globals()["group_" + base.ARGS.group], "rasconv_hostile_")


if __name__ == "__main__":
    sys.exit(main())
