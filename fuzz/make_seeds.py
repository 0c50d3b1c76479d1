#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_encode_api: a few complete plans laid out
the way encode_api.cpp reads its input (see FuzzInput)."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "encode_api")
os.makedirs(out, exist_ok=True)


def header(sampling, components, quality, progression, width, height, fmt, top_down=1):
    b = bytes([sampling, 0, components, 0, quality, progression])
    b += bytes([0, width - 1, 0, height - 1])          # small sizes
    b += struct.pack("<II", 72, 72)
    b += bytes([fmt, 0, 0, 0 if top_down else 3, 0, 0, 0, 2])  # natural layout, stride + 2
    b += struct.pack("<II", 0, 0)
    b += bytes([0])                                   # no extra rows
    b += struct.pack("<I", 12345) + bytes([0])       # noise pixels
    return b


def whole(file=False):
    return bytes([8 if file else 0, 0, 150] + ([0] if file else []))


def strips(n, lines, mode=200, file=False):
    step = bytes([8 if file else 0, mode, 0, lines - 1] + ([0] if file else []))
    return step * n


seeds = {
    "grey_whole": header(2, 0, 75, 0, 33, 17, 2) + whole(),
    "rgb420_strips": header(0, 1, 90, 0, 40, 40, 3) + strips(3, 16),
    "rgb444_progressive": header(2, 1, 50, 2, 20, 12, 4) + whole(),
    "bgrx440_bottom_up": header(1, 1, 80, 0, 25, 30, 8, top_down=0) + whole(),
    "planar_file_strips": header(0, 1, 60, 0, 31, 45, 5) + strips(4, 13, file=True),
    "bilevel_file_whole": header(2, 0, 95, 0, 64, 9, 0) + whole(file=True),
    "ycbcr_free_between": header(2, 1, 30, 0, 16, 32, 9) + strips(1, 8) + bytes([10]) + strips(3, 8),
    "refusal_then_whole": header(0, 1, 70, 0, 17, 17, 7) + bytes([0, 0, 0, 3]) + whole(),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
