"""Many threads at once (results as the same work alone), and kfrasu.info /
kfrasu.check against rasconv info --json and check --json."""
import glob
import io
import json
import os
import sys
import threading
import time

import pytest
from PIL import Image

import kfrasu
import kfrasu.pillow
from conftest import SOURCE, rasconv, ras_file


def thread_work(samples, tmp_path):
    """(path, rle) jobs over files of every depth: each decodes a file and
    saves the image again."""
    jobs = []
    for depth in (1, 4, 8, 24, 32):
        for name in ("photo", "colors16", "gray", "bilevel", "palette"):
            out = tmp_path / ("%s_%d.ras" % (name, depth))
            assert rasconv("encode", "--depth", depth, samples / (name + ".png"), out).returncode == 0
            jobs.append(out)
    return jobs


def do(path):
    im = Image.open(path)
    im.load()
    buf = io.BytesIO()
    im.save(buf, format="SUN", rle=True)
    return im.mode, im.tobytes(), bytes(im.getpalette() or []), buf.getvalue()


def test_eight_threads_give_what_one_gives(samples, tmp_path):
    jobs = thread_work(samples, tmp_path)
    alone = {p: do(p) for p in jobs}
    results = {}
    errors = []
    start = threading.Barrier(8)

    def worker(k):
        try:
            start.wait()
            for round_ in range(6):
                for i, p in enumerate(jobs):
                    if (i + k + round_) % 2 == 0:
                        results[(k, round_, p)] = do(p)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert len(results) == 8 * 6 * len(jobs) // 2
    for (k, r, p), got in results.items():
        assert got == alone[p], (k, r, p)


def gil_gap(call):
    """(the longest stretch this thread was stopped while call ran on
    another, how long the call took)."""
    span = []

    def other():
        t0 = time.perf_counter()
        call()
        span.extend([t0, time.perf_counter()])

    ticks = []
    t = threading.Thread(target=other)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    t0, t1 = span
    inside = [x for x in ticks if t0 <= x <= t1]
    gaps = [b - a for a, b in zip([t0] + inside, inside + [t1])]
    assert t1 - t0 > 0.004, t1 - t0
    return max(gaps), t1 - t0


def test_decoding_and_encoding_release_the_gil(tmp_path):
    # Another thread is inside the module's decode (then encode) for some
    # milliseconds; this one keeps sampling the clock meanwhile. Were the GIL
    # held, the samples would stop for the whole call.
    path = tmp_path / "big.ras"
    big = Image.new("RGB", (4000, 3000), (1, 2, 3))
    big.save(path)
    raw = big.tobytes()
    im = Image.open(path)
    im.load_prepare()
    rows = dict(im.im.unsafe_ptrs)["image"]
    data = path.read_bytes()
    out = open(tmp_path / "out.ras", "wb")

    def encode():
        # Into a file: the call then does nothing with the GIL held.
        os.ftruncate(out.fileno(), 0)
        kfrasu.pillow._kfrasu.encode(3, 4000, 3000, raw, 0, None, 24, True, None, out.fileno())

    calls = {
        "decode": lambda: kfrasu.pillow._kfrasu.decode(data, False, False, rows, 4000, 3000, im._kind),
        "encode": encode,
    }
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    try:
        for work, call in calls.items():
            # A busy machine may keep this thread off the processor for a
            # while: the best of three tries counts. Were the GIL held, no
            # try could pass.
            tries = [gil_gap(call) for _ in range(3)]
            assert any(gap < span / 2 for gap, span in tries), (work, tries)
    finally:
        sys.setswitchinterval(old)
        out.close()


def corpus():
    files = []
    for pattern in ("fuzz/corpus/*/*", "fuzz/crashers/*/*"):
        files += sorted(glob.glob(os.path.join(SOURCE, pattern)))
    return [f for f in files if os.path.isfile(f)]


@pytest.mark.parametrize("verbose", [False, True])
def test_info_is_rasconv_info_json(samples, tmp_path, verbose):
    files = corpus()
    for depth in (1, 8, 24):
        out = tmp_path / ("p%d.ras" % depth)
        assert rasconv("encode", "--depth", depth, "--rle", samples / "photo.png", out).returncode == 0
        files.append(str(out))
    agreed = failed = 0
    for f in files:
        p = rasconv("info", "--json", *(["--verbose"] if verbose else []), f)
        ref = json.loads(p.stdout)[0]
        if "error" in ref:
            with pytest.raises(OSError) as e:
                kfrasu.info(f, verbose=verbose)
            assert str(e.value) == ref["error"]
            failed += 1
            continue
        assert kfrasu.info(f, verbose=verbose) == ref
        with open(f, "rb") as fp:
            assert kfrasu.info(io.BytesIO(fp.read()), verbose=verbose) == dict(ref, file=None)
        agreed += 1
    assert agreed > 5 and failed > 0


def test_check_is_rasconv_check_json(tmp_path):
    files = corpus()
    # A file with errors of its own: cut short, with a length that is wrong.
    cut = tmp_path / "cut.ras"
    cut.write_bytes(ras_file(10, 10, 8, bytes(100), length=7)[:90])
    files.append(str(cut))
    with_problems = 0
    for f in files:
        p = rasconv("check", "--json", f)
        ref = json.loads(p.stdout)[0]
        if ref["status"] == "unreadable":
            continue
        got = kfrasu.check(f)
        assert got == ref["problems"], f
        with_problems += bool(got)
    assert with_problems > 2
    codes = {p["code"] for p in kfrasu.check(cut)}
    assert "data-cut" in codes or any(p["severity"] == "error" for p in kfrasu.check(cut))
