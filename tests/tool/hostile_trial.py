#!/usr/bin/python3
"""The hostile trial of rasconv's batches (not part of CI: it takes minutes).

Runs -j batches of decode and encode and, at a random moment of each, sends
TERM, INT, KILL, USR1 or ALRM to the parent or to one of its workers; then
counts what is left: temporary files, processes still running, outputs that
do not read back whole. Then batches under low open-file limits (ulimit -n)
and a file-size limit (ulimit -f). Prints one table of each.

  hostile_trial.py --rasconv PATH --samples PATH [--rounds N] [--seed S]
"""
import argparse
import collections
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_hostile import children_of, reap, running, set_subreaper, temporaries  # noqa: E402

SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGKILL, signal.SIGUSR1, signal.SIGALRM]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, **kw)


def whole(path):
    """Whether an output reads back as a whole image."""
    try:
        if path.endswith(".ras"):
            return run([ARGS.rasconv, "check", "-q", path]).returncode == 0
        with Image.open(path) as im:
            im.load()
        return True
    except Exception:
        return False


def prepare(work):
    src = os.path.join(work, "src")
    run([ARGS.samples, src, "--size", "2000x2000"], check=True)
    ras, png = [], []
    for name in ("photo", "drawing", "palette", "gray", "alpha", "bilevel"):
        for k, opts in enumerate(([], ["--rle"])):
            out = os.path.join(src, "%s_%d.ras" % (name, k))
            run([ARGS.rasconv, "encode", "-q"] + opts + [os.path.join(src, name + ".png"), out], check=True)
            ras.append(out)
        png.append(os.path.join(src, name + ".png"))
    return ras, png


# How long each kind of batch takes unhindered (its first run, which gets no signal).
DURATIONS = {}


def one_round(work, k, ras, png, rng):
    cmd = rng.choice(["decode", "decode", "encode"])
    jobs = rng.choice([2, 4, 8])
    sig = rng.choice(SIGNALS)
    target = rng.choice(["parent", "worker"])
    out = os.path.join(work, "r%04d" % k)
    if cmd == "decode":
        fmt = rng.choice(["png", "tif", "jpg"])
        args = ["decode", "-q", "--format", fmt] + (["--png-level", "9"] if fmt == "png" else []) + ras
    else:
        # Two inputs of one name would write one output: the second copy of each goes under another name.
        args = ["encode", "-q"] + rng.choice([[], ["--rle"], ["--depth", "8"]]) + png + link_copies(work, png)
    key = (tuple(a for a in args if a.startswith("-") or a in ("png", "tif", "jpg", "8")), jobs)
    calibrating = key not in DURATIONS
    # A moment within the batch's run, so that nearly every signal meets a running batch.
    delay = 3600.0 if calibrating else rng.uniform(0.0, DURATIONS[key])
    started = time.time()
    # INT as a shell's foreground job has it (a background job of a script would ignore it).
    proc = subprocess.Popen([ARGS.rasconv] + args + ["--out-dir", out, "-j", str(jobs)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    seen = set()
    stop = threading.Event()

    def watch():  # every worker ever started, for the count of strays
        while not stop.is_set():
            seen.update(children_of(proc.pid))
            time.sleep(0.005)
    watcher = threading.Thread(target=watch)
    watcher.start()
    victim = None
    try:
        proc.wait(timeout=delay)
    except subprocess.TimeoutExpired:
        pass
    if proc.poll() is None and not calibrating:
        if target == "parent":
            victim = proc.pid
        else:
            kids = children_of(proc.pid)
            victim = rng.choice(kids) if kids else None
        if victim:
            try:
                os.kill(victim, sig)
            except ProcessLookupError:
                victim = None
    if calibrating:
        target = "calibration"
    try:
        err = proc.communicate(timeout=300)[1].decode(errors="replace")
    except subprocess.TimeoutExpired:
        proc.kill()
        err = proc.communicate()[1].decode(errors="replace")
    stop.set()
    watcher.join()
    if calibrating:
        DURATIONS[key] = time.time() - started
    # Workers die with their parent at once; a second is plenty.
    deadline = time.time() + 1.0
    while time.time() < deadline and (any(running(p) for p in seen) or temporaries(out)):
        time.sleep(0.02)
    strays = [p for p in seen if running(p)]
    for p in strays:
        os.kill(p, signal.SIGKILL)
    reap()
    outputs = [f for f in os.listdir(out) if not f.startswith(".")] if os.path.isdir(out) else []
    for f in temporaries(out):
        print("left: %s (%d bytes) after %s to the %s of %s: exit %s, %r" %
              (f, os.path.getsize(os.path.join(out, f)), signal.Signals(sig).name, target, " ".join(args[:4]),
               proc.returncode, err[-400:]), flush=True)
    broken = [f for f in outputs if not whole(os.path.join(out, f))]
    result = {"cmd": cmd, "sig": "-" if calibrating else signal.Signals(sig).name,
              "target": target if victim or calibrating else "none (finished)",
              "rc": proc.returncode, "temps": len(temporaries(out)), "strays": len(strays), "broken": len(broken),
              "outputs": len(outputs), "named": victim is not None and target == "worker" and
              "the conversion was ended by signal" in err}
    shutil.rmtree(out, ignore_errors=True)
    return result


_COPIES = {}


def link_copies(work, png):
    if "c" not in _COPIES:
        d = os.path.join(work, "copies")
        os.mkdir(d)
        _COPIES["c"] = []
        for p in png:
            q = os.path.join(d, "copy_" + os.path.basename(p))
            os.link(p, q)
            _COPIES["c"].append(q)
    return _COPIES["c"]


def limited(args, nofile=None, fsize=None):
    def limits():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    p = subprocess.run([ARGS.rasconv] + args, capture_output=True, preexec_fn=limits)
    return p.returncode, p.stderr.decode(errors="replace")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--rasconv", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--seed", type=int, default=17)
    ap.add_argument("--files", type=int, default=3000, help="files of the descriptor-limit batches")
    ARGS = ap.parse_args()
    set_subreaper()  # orphans come back here, so that a worker outliving its parent is counted
    rng = random.Random(ARGS.seed)
    work = tempfile.mkdtemp(prefix="rasconv_trial_")
    try:
        ras, png = prepare(work)
        rows = collections.defaultdict(lambda: collections.Counter())
        t0 = time.time()
        for k in range(ARGS.rounds):
            r = one_round(work, k, ras, png, rng)
            c = rows[(r["sig"], r["target"])]
            c["runs"] += 1
            c["temps"] += r["temps"]
            c["strays"] += r["strays"]
            c["broken"] += r["broken"]
            c["outputs"] += r["outputs"]
            c["named"] += r["named"]
            c["rc%s" % r["rc"]] += 1
        print("signals: %d rounds of -j 2/4/8 batches (decode of 12 files, encode of 12), seed %d, %.0f s" %
              (ARGS.rounds, ARGS.seed, time.time() - t0))
        print("%-8s %-17s %5s %8s %7s %7s %8s %6s  %s" % ("signal", "sent to", "runs", "outputs", "broken", "temps",
                                                       "strays", "named", "exit statuses"))
        total = collections.Counter()
        for (sig, target), c in sorted(rows.items()):
            statuses = " ".join("%s:%d" % (k[2:], v) for k, v in sorted(c.items()) if k.startswith("rc"))
            print("%-8s %-17s %5d %8d %7d %7d %8d %6s  %s" % (sig, target, c["runs"], c["outputs"], c["broken"],
                                                           c["temps"], c["strays"],
                                                           c["named"] if target == "worker" else "-", statuses))
            total.update(c)
        print("%-8s %-17s %5d %8d %7d %7d %8d" % ("all", "", total["runs"], total["outputs"], total["broken"],
                                                total["temps"], total["strays"]))

        # Low descriptor limits: -j 1024 against -j 1 on many small files.
        d = os.path.join(work, "many")
        os.mkdir(d)
        small = os.path.join(work, "small.ras")
        run([ARGS.samples, os.path.join(work, "small"), "--size", "32x32", "--only", "drawing"], check=True)
        run([ARGS.rasconv, "encode", "-q", os.path.join(work, "small", "drawing.png"), small], check=True)
        files = []
        for k in range(ARGS.files):
            files.append(os.path.join(d, "f%05d.ras" % k))
            os.link(small, files[-1])
        print("\nulimit -n: decode of %d files" % len(files))
        print("%-9s %-6s %6s %10s %7s" % ("ulimit -n", "-j", "exit", "converted", "temps"))
        for nofile in (16, 32, 64, 256):
            for jobs in ("1", "1024"):
                out = os.path.join(work, "n_%d_%s" % (nofile, jobs))
                t = time.time()
                rc, err = limited(["decode", "-q", "-j", jobs] + files + ["--out-dir", out], nofile=nofile)
                made = len([f for f in os.listdir(out) if f.endswith(".png")]) if os.path.isdir(out) else 0
                print("%-9d %-6s %6d %10d %7d   %.1f s%s" % (nofile, jobs, rc, made, len(temporaries(out)),
                                                            time.time() - t, ("  " + err.splitlines()[0][:90]) if rc else ""))
                shutil.rmtree(out, ignore_errors=True)

        # File-size limits: every write fails with a message, nothing is left.
        print("\nulimit -f: decode of 12 files to PNG, -j 4, and encode of 6")
        print("%-10s %-7s %5s %10s %15s %7s" % ("ulimit -f", "command", "exit", "converted", "'too large'", "temps"))
        for kib in (4, 64, 1024, 0):
            for cmd, inputs in (("decode", ras), ("encode", png)):
                out = os.path.join(work, "f_%d_%s" % (kib, cmd))
                rc, err = limited([cmd, "-q", "-j", "4"] + inputs + ["--out-dir", out],
                                  fsize=(kib << 10) if kib else resource.RLIM_INFINITY)
                made = len([f for f in os.listdir(out) if not f.startswith(".")]) if os.path.isdir(out) else 0
                print("%-10s %-7s %5d %10d %15d %7d" % (str(kib) + "K" if kib else "unlimited", cmd, rc, made,
                                                        err.count("File too large"), len(temporaries(out))))
                shutil.rmtree(out, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
