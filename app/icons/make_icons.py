#!/usr/bin/env python3
"""Draws the program's icons and writes them as PNG files beside this script.

Standard library only, so anyone can regenerate the committed PNGs:
    python3 app/icons/make_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, width, height, color_type, bit_depth, rows, extra_chunks=()):
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
    for kind, payload in extra_chunks:
        data += png_chunk(kind, payload)
    data += png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


# --- Toolbar strip: five 16 x 16 buttons, 16 palette colours, index 0 transparent.
PALETTE = [
    (".", (192, 192, 192)),  # transparent
    ("k", (0, 0, 0)),
    ("K", (128, 128, 128)),
    ("g", (212, 212, 212)),
    ("w", (255, 255, 255)),
    ("y", (255, 220, 60)),
    ("Y", (190, 150, 20)),
    ("b", (40, 110, 230)),
    ("B", (20, 40, 130)),
    ("r", (220, 40, 40)),
    ("G", (30, 140, 60)),
    ("c", (90, 200, 210)),
    ("C", (20, 110, 130)),
    ("p", (255, 245, 221)),  # the default background colour
    ("o", (240, 140, 40)),
    ("s", (150, 190, 240)),
]

LOAD = [
    "................",
    "..........BBB...",
    ".........B...B.B",
    "..............BB",
    ".kkkk........BBB",
    "kYYYYkkkkkk.....",
    "kYYYYYYYYYk.....",
    "kYYYkkkkkkkkkkk.",
    "kYYkyyyyyyyyyyk.",
    "kYYkyyyyyyyyyk..",
    "kYkyyyyyyyyyyk..",
    "kYkyyyyyyyyyk...",
    "kkyyyyyyyyyyk...",
    "kkyyyyyyyyyk....",
    "kkkkkkkkkkkk....",
    "................",
]
SAVE = [
    "................",
    ".kkkkkkkkkkkkkk.",
    ".kBkwwwwwwwwkBk.",
    ".kBkwwwwwwwwkBk.",
    ".kBkwKKKKKKwkBk.",
    ".kBkwwwwwwwwkBk.",
    ".kBkwKKKKKKwkBk.",
    ".kBBkkkkkkkkBBk.",
    ".kBBBBBBBBBBBBk.",
    ".kBBkkkkkkkkBBk.",
    ".kBBkggggkKgBBk.",
    ".kBBkggggkKgBBk.",
    ".kBBkggggkKgBBk.",
    ".kBBkggggggggBk.",
    "..kkkkkkkkkkkkk.",
    "................",
]
BACKGROUND = [
    "................",
    ".kkkkkkkkkkkkkk.",
    ".kppppppppppppk.",
    ".kppppppppppppk.",
    ".kppppppppppppk.",
    ".kpppkkkkkkpppk.",
    ".kpppksssoskppk.",
    ".kpppkssooskppk.",
    ".kpppkGGGGGkppk.",
    ".kpppkGCGCGkppk.",
    ".kpppkkkkkkkppk.",
    ".kppppppppppppk.",
    ".kppppppppppppk.",
    ".kppppppppppppk.",
    ".kkkkkkkkkkkkkk.",
    "................",
]
FILTER = [
    "................",
    "..r..b...G..r...",
    "....G...r...b...",
    ".kkkkkkkkkkkkkk.",
    ".kccccccccccccck",
    "..kcccccccccck..",
    "...kccccccccck..",
    "....kccccccck...",
    ".....kcccccck...",
    "......kcccck....",
    "......kCCCCk....",
    "......kCCCCk....",
    "......kkkkkk....",
    "................",
    "........bb......",
    "........bb......",
]
PREFERENCES = [
    "................",
    "....kkk.........",
    "....kgk.........",
    "KKKKkgkKKKKKKKK.",
    "....kgk.........",
    "....kkk.........",
    "..........kkk...",
    "..........kgk...",
    "KKKKKKKKKKkgkKK.",
    "..........kgk...",
    "..........kkk...",
    ".......kkk......",
    ".......kgk......",
    "KKKKKKKkgkKKKKK.",
    ".......kgk......",
    ".......kkk......",
]


def toolbar_strip():
    images = [LOAD, SAVE, BACKGROUND, FILTER, PREFERENCES]
    index = {ch: i for i, (ch, _) in enumerate(PALETTE)}
    rows = []
    for y in range(16):
        pixels = []
        for image in images:
            assert len(image) == 16 and len(image[y]) == 16, (image[0], y)
            pixels.extend(index[ch] for ch in image[y])
        rows.append(bytes((pixels[i] << 4) | pixels[i + 1] for i in range(0, len(pixels), 2)))
    plte = b"".join(bytes(rgb) for _, rgb in PALETTE)
    trns = bytes([0])  # index 0 fully transparent, the rest opaque
    write_png(os.path.join(HERE, "toolbar.png"), 80, 16, 3, 4, rows, [(b"PLTE", plte), (b"tRNS", trns)])


# --- Application icon: a framed picture, noisy on the left and smoothed on the
# right, with its edge kept sharp: what the filter does.
def noise(ix, iy):
    h = (ix * 374761393 + iy * 668265263) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((h & 0xFFFF) / 65535.0) - 0.5


def icon_sample(u, v, grain):
    # Rounded square: outside is transparent.
    r = 0.16
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    d = math.hypot(dx, dy)
    if d > r:
        return None
    if d > r - 0.07 or abs(u - 0.5) > 0.43 or abs(v - 0.5) > 0.43:
        return (20, 70, 95)
    edge = 0.58 + 0.10 * math.sin(2.0 * math.pi * (u * 1.1 + 0.1))
    if v < edge:
        t = v / edge
        base = (255 - 40 * t, 200 - 70 * t, 120 - 60 * t)  # warm sky
    else:
        t = (v - edge) / (1.0 - edge)
        base = (40 + 20 * t, 120 - 50 * t, 140 - 40 * t)  # cool hill
    amount = max(0.0, min(1.0, (0.62 - u) / 0.25))  # noisy left, smooth right
    n = noise(int(u * grain), int(v * grain)) * 150 * amount
    return tuple(max(0, min(255, c + n)) for c in base)


def app_icon(size):
    ss = 4
    grain = max(12, size // 2)
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + 0.5) / ss) / size
                    v = (y + (sy + 0.5) / ss) / size
                    s = icon_sample(u, v, grain)
                    if s is not None:
                        acc[0] += s[0]
                        acc[1] += s[1]
                        acc[2] += s[2]
                        acc[3] += 1
            if acc[3] == 0:
                row += bytes(4)
            else:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                              round(255 * acc[3] / (ss * ss))])
        rows.append(bytes(row))
    write_png(os.path.join(HERE, "sorvane-%d.png" % size), size, size, 6, 8, rows)


if __name__ == "__main__":
    toolbar_strip()
    for size in (16, 32, 48, 256):
        app_icon(size)
