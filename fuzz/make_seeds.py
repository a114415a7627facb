#!/usr/bin/python3
"""Writes the committed seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Run with /usr/bin/python3 from anywhere: python3 fuzz/make_seeds.py. Each seed
is small; the layouts are those the targets document at their top.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def encode(data):
    """Run-length codes: literal b, 80 00 for 80, 80 n v for n+1 copies of v."""
    out = bytearray()
    i = 0
    while i < len(data):
        v = data[i]
        j = i
        while j < len(data) and data[j] == v and j - i < 256:
            j += 1
        n = j - i
        if n >= 3 or (n == 2 and v == 0x80):
            out += bytes([0x80, n - 1, v])
        elif v == 0x80:
            out += b"\x80\x00" * n
        else:
            out += bytes([v]) * n
        i = j
    return bytes(out)


def ras(width, height, depth, rows, rtype=1, maptype=0, cmap=b"", length=None):
    data = b"".join(rows)
    if rtype == 2:
        data = encode(data)
    if length is None:
        length = len(data)
    header = struct.pack(">8I", 0x59A66A95, width, height, depth, length, rtype, maptype, len(cmap))
    return header + cmap + data


def row_bytes(width, depth):
    n = {1: (width + 7) // 8, 4: (width + 1) // 2, 8: width, 24: 3 * width, 32: 4 * width}[depth]
    return n + (n & 1)


def image(width, height, depth, seed=1):
    n = row_bytes(width, depth)
    rows = []
    for r in range(height):
        rows.append(bytes(((seed * 31 + r * 7 + (k // 3) * 13) & 0xFF) if k % 5 else 0x80 for k in range(n)))
    return rows


def gray_map(n):
    return bytes(range(n)) + bytes(255 - k for k in range(n)) + bytes((k * 3) & 0xFF for k in range(n))


FILES = {
    "bits1_plain": ras(13, 4, 1, image(13, 4, 1)),
    "bits4_map": ras(7, 3, 4, image(7, 3, 4), maptype=1, cmap=gray_map(16)),
    "bits8_map_rle": ras(9, 5, 8, [bytes([7]) * 10] * 3 + image(9, 2, 8), rtype=2, maptype=1, cmap=gray_map(4)),
    "bits8_raw_map": ras(6, 2, 8, image(6, 2, 8), maptype=2, cmap=b"\x01\x02\x03"),
    "bits24_rgb": ras(5, 3, 24, image(5, 3, 24), rtype=3),
    "bits24_rle": ras(5, 3, 24, [b"\x80" * 16] + image(5, 2, 24), rtype=2),
    "bits32_unpadded": ras(3, 2, 32, [bytes(range(12))] * 2),
    "bits1_unpadded": ras(8, 3, 1, [b"\x5a"] * 3),
    "long_map": ras(2, 2, 8, image(2, 2, 8), maptype=1, cmap=bytes(k & 0xFF for k in range(900))),
    "short_header": bytes.fromhex("59a66a95000000040000000200000008"),
    "bad_magic": b"\x00" * 32,
}


def ras_stream(width, height, depth, stream):
    """A run-length file holding the stream as it is (codes cut at its end too)."""
    header = struct.pack(">8I", 0x59A66A95, width, height, depth, len(stream), 2, 0, 0)
    return header + stream


# Rows of 2 to 6 bytes under windows of one to three rows: runs, escapes and
# counts cut at window ends, and streams that end inside a run so cut.
NARROW = {
    "narrow8_ends_in_run": ras_stream(2, 40, 8, b"ab\x80\x00c" + b"\x80\x05d" + b"\x80\xc7e"),
    "narrow8_escapes": ras_stream(3, 30, 8, (b"\x80\x00x\x80\x02y" * 9) + b"\x80\xffz"),
    "narrow24_long_runs": ras_stream(2, 20, 24, b"\x80\xff\x11\x80\x10\x80" + b"pq" + b"\x80\xff\x22"),
    "narrow1_cut_count": ras_stream(16, 50, 1, b"\x80\x20\x33" + b"st" * 5 + b"\x80\x07"),
}
FILES.update(NARROW)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def load_trailer(buffer_code, height_mode=0, height_small=0, depth_code=0, stop=0xFF, stop_result=0, mode=0,
                 value=0):
    b2 = (height_mode << 5) | ((height_small >> 8) & 0x1F)
    return struct.pack(">HBBBBBBH", buffer_code, b2, height_small & 0xFF, depth_code, stop, stop_result, mode, value)


def main():
    for name, data in FILES.items():
        write("ras_probe_fuzzer", name, data)
    t = load_trailer
    loads = {  # seed name: (file, trailer)
        "bits1_plain": ("bits1_plain", t(3)),
        "bits4_map": ("bits4_map", t(64, mode=1)),
        "bits8_map_rle": ("bits8_map_rle", t(5)),
        "bits8_map_rle_tall": ("bits8_map_rle", t(7, height_mode=2)),
        "bits8_map_rle_short": ("bits8_map_rle", t(1, height_mode=1, mode=1)),
        "bits8_raw_map": ("bits8_raw_map", t(2, stop=1, stop_result=1)),
        "bits24_rgb": ("bits24_rgb", t(4095)),
        "bits24_rle": ("bits24_rle", t(6, height_mode=4, height_small=0)),
        "bits32_unpadded": ("bits32_unpadded", t(9)),
        "bits1_unpadded": ("bits1_unpadded", t(1, mode=2 | (1 << 6), value=0x4000)),
        "long_map": ("long_map", t(11)),
        "long_map_bad_depth": ("long_map", t(11, depth_code=250)),
        "bad_magic": ("bad_magic", t(16, mode=4, value=1)),
        "short_header": ("short_header", t(0)),
    }
    # The stop result byte picks the window too: 5, 10, 15 for one, two, three rows.
    loads.update({
        "narrow8_ends_in_run_w1": ("narrow8_ends_in_run", t(7, stop_result=5)),
        "narrow8_ends_in_run_w3": ("narrow8_ends_in_run", t(64, stop_result=15)),
        "narrow8_escapes_w2": ("narrow8_escapes", t(5, stop_result=10)),
        "narrow24_long_runs_w1": ("narrow24_long_runs", t(3, stop_result=5)),
        "narrow24_long_runs_w2": ("narrow24_long_runs", t(4096, stop_result=10)),
        "narrow1_cut_count_w3": ("narrow1_cut_count", t(2, stop_result=15)),
    })
    for name, (source, trailer) in loads.items():
        write("ras_load_fuzzer", name, FILES[source] + trailer)
    # expand: capacity, span count, spans, stream
    write("ras_expand_fuzzer", "runs", struct.pack(">HB", 64, 2) + b"\x00\x02" + b"\x80\x05\x41\x42\x80\x00\x43\x80\xff\x44")
    write("ras_expand_fuzzer", "clipped", struct.pack(">HB", 5, 0) + b"\x00" + b"\x80\x09\x41\x42")
    write("ras_expand_fuzzer", "cut_code", struct.pack(">HB", 100, 1) + b"\x00\x01" + b"\x41\x80\x03")
    # encode: small-room byte, then data
    write("ras_encode_fuzzer", "mixed", b"\x00" + b"ab" + b"\x80" * 3 + b"c" * 300 + b"dd" + b"\x80")
    write("ras_encode_fuzzer", "final_pair", b"\x90" + b"xyzz")
    write("ras_encode_fuzzer", "long_runs", b"\xff" + b"\x80" * 513 + b"q" * 258)

    # The variant target: pick, then bytes. Runs ending at every offset of a
    # 64-byte block, escapes, noise, and a tail shorter than a vector.
    blocks = b"".join(bytes([k & 0xFF]) * (1 + k % 70) for k in range(40))
    write("ras_variant_fuzzer", "runs_and_blocks", b"\x05" + blocks)
    noise = bytes((k * 197 + 31) % 256 for k in range(700))
    write("ras_variant_fuzzer", "noise_with_escapes", b"\x83" + noise)
    write("ras_variant_fuzzer", "escape_runs", b"\xfe" + b"\x80" * 70 + b"ab" + b"\x80\x00\x80\x05q" * 9 + b"zz")
    write("ras_variant_fuzzer", "short_tail", b"\x0b" + b"xyyzzz\x80")
    # 20 bytes: a vector scan of the code starts that reads one byte too far
    # meets the end of the input here.
    write("ras_variant_fuzzer", "vector_tail", b"U\x00\x80`` \x01\x00\x00\x00\x00\x00\x00\x80U\x00\x80``\x80:")
    # save: the fields in the order the target takes them, then table entries and row bytes
    def save(depth_code, fmt, width, height, line=2, colors=0, order=0, stop=0xFF, fault=0, fault_at=0,
             fault_count=0, source=0, tail=b""):
        head = bytes([depth_code, fmt, 0, 0, 0]) + struct.pack(">H", width) + bytes([0, height, line])
        head += struct.pack(">H", colors) + bytes([order, stop, 0, fault, fault_at]) + struct.pack(">H", fault_count)
        head += struct.pack(">I", 0) + b"\x00" + struct.pack(">I", 0) + bytes([source]) + struct.pack(">H", 100)
        return head + tail
    pal = bytes(range(64))
    rows = bytes((k * 7) & 0xFF for k in range(200)) + b"\x80" * 40 + b"\x11" * 60
    write("ras_save_fuzzer", "plain8", save(2, 0, 11, 6, colors=16, tail=pal + rows))
    write("ras_save_fuzzer", "rle8_bottom_up", save(2, 1, 11, 6, colors=16, order=1, tail=pal + rows))
    write("ras_save_fuzzer", "plain24_big", save(3, 0, 500, 40, tail=rows))
    write("ras_save_fuzzer", "rle32_short_write", save(4, 1, 9, 5, fault=2, fault_at=1, fault_count=40, tail=rows))
    write("ras_save_fuzzer", "plain1_alloc_fail", save(0, 0, 21, 9, colors=2, fault=1, fault_at=0, tail=pal + rows))
    write("ras_save_fuzzer", "rle4_partial_rows", save(1, 1, 7, 4, colors=16, source=3, tail=pal + rows))
    write("ras_save_fuzzer", "stop_row", save(2, 0, 5, 8, colors=0, stop=3, tail=rows))


if __name__ == "__main__":
    main()
