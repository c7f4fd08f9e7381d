#!/usr/bin/env python3
"""Writes the seed corpus for bmp_read_fuzzer into corpus/ (small hand-made files)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)


def bmp(width, height, pixels=b"", bpp=24, compression=0, info_size=40, offset=None, extra=b""):
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bpp, compression, 0, 3, 3, 0, 0)
    info += b"\xee" * (max(info_size, 40) - 40)
    if offset is None:
        offset = 14 + len(info) + len(extra)
    head = b"BM" + struct.pack("<IHHI", 14 + len(info) + len(extra) + len(pixels), 0, 0, offset)
    return head + info + extra + pixels


def rows(width, height, start=0):
    pad = (4 - (3 * width) % 4) % 4
    data = b""
    for y in range(height):
        data += bytes((start + 3 * (y * width + x) + c) % 256 for x in range(width) for c in range(3)) + b"\0" * pad
    return data


seeds = {
    "1x1-bottom-up.bmp": bmp(1, 1, rows(1, 1)),
    "3x2-top-down.bmp": bmp(3, -2, rows(3, 2, 40)),
    "2x3-bottom-up.bmp": bmp(2, 3, rows(2, 3, 90)),
    "4x1-no-pad.bmp": bmp(4, 1, rows(4, 1)),
    "info-124.bmp": bmp(2, 2, rows(2, 2), info_size=124),
    "info-108.bmp": bmp(1, -2, rows(1, 2), info_size=108),
    "gap-before-pixels.bmp": bmp(1, 1, rows(1, 1), extra=b"\xaa" * 6),
    "ends-in-pad.bmp": bmp(3, 1, rows(3, 1)[:10]),
    "ends-in-pixels.bmp": bmp(3, 2, rows(3, 2)[:20]),
    "offset-beyond-end.bmp": bmp(1, 1, rows(1, 1), offset=5000),
    "offset-into-header.bmp": bmp(2, 1, b"", offset=2),
    "zero-width.bmp": bmp(0, 7),
    "negative-width.bmp": bmp(-3, 2, rows(1, 2)),
    "32-bit.bmp": bmp(1, 1, b"\1\2\3\4", bpp=32),
    "rle.bmp": bmp(1, 1, rows(1, 1), compression=1),
    "header-only.bmp": bmp(1, 1)[:14],
    "not-bm.bmp": b"BA" + bmp(1, 1, rows(1, 1))[2:],
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
