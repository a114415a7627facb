#!/usr/bin/python3
"""The kfrasu Pillow plugin beside Pillow's own Sun Raster reader and beside
netpbm's pnmtorast, on a 4096x4096 24-bit plain photo and a 4096x4096 8-bit
run-length drawing (make_samples' photo and drawing).

Each round starts one process per contender, in turn (the order reversed
every other round); the process does its imports, then times COUNT calls
in a loop as a user's loop pays them: Image.open(path).load(), a new image
each time (Pillow's own reader through its class, since ours holds format
SUN), or im.save(path); pnmtorast is a whole process on the same image as
PPM. The table gives the median and the slowest call of all rounds (the
first call of each process is counted: it pays the fresh memory).

    /usr/bin/python3 bench/python_bench.py [--rounds N] [--build build/native]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def check_peer_files(pnmtorast, drawing_ppm, photo_ppm, out, kfrasu):
    pnmtorast("-rle", drawing_ppm)
    assert kfrasu.info(out)["depth"] == 8 and kfrasu.info(out)["format"] == 288
    pnmtorast("-standard", photo_ppm)
    assert kfrasu.info(out)["depth"] == 24 and kfrasu.info(out)["format"] == 55


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "native"))
    ap.add_argument("--size", default="4096x4096")
    ap.add_argument("--count", type=int, default=5, help="loads or saves in each process")
    ap.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "tools", "python", "site"))
    from PIL import Image, SunImagePlugin
    import kfrasu
    import kfrasu.pillow  # noqa: F401

    tools = os.path.join(build, "tools")
    work = args.work or tempfile.mkdtemp(prefix="kfrasu-bench-")
    rasconv = os.path.join(tools, "rasconv")
    photo = os.path.join(work, "photo24.ras")
    drawing = os.path.join(work, "drawing8rle.ras")
    drawing_ppm = os.path.join(work, "drawing_p.ppm")
    if not args.work:
        subprocess.run([os.path.join(tools, "make_samples"), work, "--size", args.size, "--pnm", "--only",
                        "photo,drawing"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([rasconv, "encode", "--depth", "24", os.path.join(work, "photo.png"), photo], check=True)
        subprocess.run([rasconv, "encode", "--depth", "8", "--rle", os.path.join(work, "drawing.png"), drawing],
                       check=True)
    photo_im = Image.open(photo)
    photo_im.load()
    drawing_im = Image.open(drawing)
    drawing_im.load()
    assert photo_im.mode == "RGB" and drawing_im.mode == "P"
    # The drawing as netpbm takes it: pnmtorast maps its few colors to an 8-bit map.
    if not args.work:
        drawing_im.convert("RGB").save(drawing_ppm)
    out = os.path.join(work, "out%d.ras" % (args.worker or 0))

    def ours(path):
        im = Image.open(path)
        im.load()

    def pillows(path):
        with open(path, "rb") as f:
            im = SunImagePlugin.SunImageFile(f, path)
            im.load()

    def fill(mode):
        Image.new(mode, photo_im.size, 7)

    def pnmtorast(flag, ppm):
        with open(out, "wb") as f:
            subprocess.run(["pnmtorast", flag, ppm], stdout=f, stderr=subprocess.DEVNULL, check=True)

    contenders = [
        ("load", "photo, 24-bit plain", "kfrasu plugin", lambda: ours(photo)),
        ("load", "photo, 24-bit plain", "Pillow's reader", lambda: pillows(photo)),
        ("load", "photo, 24-bit plain", "floor: Image.new RGB, filled", lambda: fill("RGB")),
        ("load", "drawing, 8-bit RLE", "kfrasu plugin", lambda: ours(drawing)),
        ("load", "drawing, 8-bit RLE", "Pillow's reader", lambda: pillows(drawing)),
        ("load", "drawing, 8-bit RLE", "floor: Image.new P, filled", lambda: fill("P")),
        ("save", "photo, 24-bit plain", "kfrasu plugin", lambda: photo_im.save(out)),
        ("save", "photo, 24-bit plain", "pnmtorast -standard (process)",
         lambda: pnmtorast("-standard", os.path.join(work, "photo.ppm"))),
        ("save", "drawing, 8-bit RLE", "kfrasu plugin", lambda: drawing_im.save(out, rle=True)),
        ("save", "drawing, 8-bit RLE", "pnmtorast -rle (process)", lambda: pnmtorast("-rle", drawing_ppm)),
    ]
    # pnmtorast writes what it is asked: check once that the files are the kind measured.
    if args.worker is None:
        check_peer_files(pnmtorast, drawing_ppm, os.path.join(work, "photo.ppm"), out, kfrasu)

    if args.worker is not None:
        # One contender, a loop of a new image each time, as a user's loop.
        call = contenders[args.worker][3]
        for _ in range(args.count):
            t0 = time.perf_counter()
            call()
            print("%.4f" % ((time.perf_counter() - t0) * 1000))
        return

    times = {i: [] for i in range(len(contenders))}
    for r in range(args.rounds):
        order = list(range(len(contenders)))
        if r % 2:
            order.reverse()
        for i in order:
            p = subprocess.run([sys.executable, __file__, "--build", build, "--size", args.size, "--work", work,
                                "--worker", str(i), "--count", str(args.count)],
                               check=True, capture_output=True, text=True)
            times[i] += [float(x) for x in p.stdout.split()]

    print("%d rounds of a process per contender (interleaved), %d calls each, %s; milliseconds"
          % (args.rounds, args.count, args.size))
    print("| what | image | who | median | slowest | vs kfrasu (median) |")
    print("| --- | --- | --- | ---: | ---: | ---: |")
    for i, (what, image, who, _) in enumerate(contenders):
        med = statistics.median(times[i])
        ours_i = next(k for k, c in enumerate(contenders) if c[0] == what and c[1] == image and c[2] == "kfrasu plugin")
        ratio = med / statistics.median(times[ours_i])
        print("| %s | %s | %s | %.1f | %.1f | %s |" % (what, image, who, med, max(times[i]),
                                                      "" if i == ours_i else "%.2fx" % ratio))


if __name__ == "__main__":
    main()
