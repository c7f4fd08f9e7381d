#!/usr/bin/env python3
"""Writes corpus-helper/: answers of a format helper, honest and lying, in the
input format of helper_answer_fuzzer.cpp."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-helper")

# wire::kWireVersion in io/HelperProtocol.h: the layouts below are its.
WIRE_VERSION = 104
HELLO, SIZE_KNOWN, REPLY, ACCEPTED, STRIP, OUT_OF_MEMORY = 1, 6, 7, 8, 9, 11
RECOGNISE, READ, ENCODE = 0, 1, 2
SEALED = 0x40


def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def frame(kind, body=b"", memory=0, lie=0):
    return struct.pack("<BBHB", kind, memory, len(body), lie) + body


def layout(w=4, h=4, channels=3, depth=0):
    return struct.pack("<iiiiii", depth, channels, w, h, 1, 0)


def strip(y0, rows, half=65536, **kw):
    return struct.pack("<IQ", 0, half) + layout(**kw) + struct.pack("<ii", y0, rows)


def read_reply(outcome=1, status=0, reason="", channels=3):
    fmt = text("png") + struct.pack("<iiiii", 0, channels, 1, 1, 0)
    metadata = text("") * 6 + struct.pack("<Q", 0)  # exif, xmp, iptc, icc, JPEG segments and trailer; no attributes
    return struct.pack("<Ii", outcome, status) + text("") + text(reason) + fmt + metadata  # file, reason


def encode_reply(outcome, why=""):
    return struct.pack("<I", outcome) + text(why)


accepted = frame(ACCEPTED)
size = frame(SIZE_KNOWN, struct.pack("<ii", 4, 4))
mem = SEALED | 2  # 128 KiB, two halves of 64 KiB

cases = {
    "recognise": bytes([RECOGNISE]) + accepted + frame(REPLY, text("png")),
    "recognise-oom": bytes([RECOGNISE]) + accepted + frame(OUT_OF_MEMORY),
    "read": bytes([READ]) + accepted + size + frame(STRIP, strip(0, 4), mem) + frame(REPLY, read_reply()),
    "read-two-strips": bytes([READ]) + accepted + frame(STRIP, strip(0, 2), mem) + frame(STRIP, strip(2, 2))
    + frame(REPLY, read_reply()),
    "read-unsealed": bytes([READ]) + accepted + frame(STRIP, strip(0, 4), 2) + frame(REPLY, read_reply()),
    "read-memory-short": bytes([READ]) + accepted + frame(STRIP, strip(0, 4), SEALED | 1) + frame(REPLY, read_reply()),
    "read-huge": bytes([READ]) + accepted
    + frame(STRIP, strip(0, 1, half=1 << 21, w=1000000, h=1000000, channels=1), SEALED | 63),
    "read-repeated-strip": bytes([READ]) + accepted + frame(STRIP, strip(0, 2), mem) + frame(STRIP, strip(0, 2))
    + frame(REPLY, read_reply()),
    "read-bad-outcome": bytes([READ]) + accepted + frame(STRIP, strip(0, 4), mem) + frame(REPLY, read_reply(7)),
    "read-refused": bytes([READ]) + accepted + frame(REPLY, read_reply(0, 10, "not a picture")),
    "read-refused-ok-status": bytes([READ]) + accepted + frame(REPLY, read_reply(0, 0)),
    "read-oom": bytes([READ]) + accepted + frame(OUT_OF_MEMORY),
    "read-reply-first": bytes([READ]) + frame(REPLY, read_reply(0, 10, "early")) + accepted,
    "read-short-frame": bytes([READ]) + accepted + frame(REPLY, read_reply(), lie=1),
    "read-alpha-mismatch": bytes([READ]) + accepted + frame(STRIP, strip(0, 4), mem)
    + frame(REPLY, read_reply(channels=4)),
    "read-hello": bytes([READ]) + accepted + frame(HELLO, struct.pack("<II", WIRE_VERSION, 1) + text("")),
    "read-reply-trailing": bytes([READ]) + accepted + frame(STRIP, strip(0, 4), mem) + frame(REPLY, read_reply() + b"\0"),
    "read-strip-short": bytes([READ]) + accepted + frame(STRIP, strip(0, 4)[:-1], mem) + frame(REPLY, read_reply()),
    "recognise-damaged": bytes([RECOGNISE]) + accepted + frame(REPLY, struct.pack("<Q", 1 << 40)),
    "encode": bytes([ENCODE]) + accepted + frame(REPLY, encode_reply(1)),
    "encode-refused": bytes([ENCODE]) + accepted + frame(REPLY, encode_reply(0, "no")),
    "encode-bad-outcome": bytes([ENCODE]) + accepted + frame(REPLY, encode_reply(7)),
    "encode-oom": bytes([ENCODE]) + accepted + frame(REPLY, encode_reply(2, "out of memory")),
    "encode-extra-reply": bytes([ENCODE]) + accepted + frame(REPLY, encode_reply(1)) + frame(REPLY, encode_reply(1)),
}

os.makedirs(OUT, exist_ok=True)
for name, data in cases.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
