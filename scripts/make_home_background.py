#!/usr/bin/env python3
"""Draws the home screen's background picture: a field of small square cells in the accent colour,
denser and brighter towards the top and the middle, like a data matrix. Deterministic (fixed seed),
standard library only. Usage: make_home_background.py OUTPUT.png"""
import math
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 640, 1256  # the home canvas's proportions
CELL, GAP = 10, 3
ACCENT = (0xE9, 0xA6, 0x2C)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    rng = random.Random(20260815)
    pixels = [[0, 0, 0, 0] * WIDTH for _ in range(HEIGHT)]
    pitch = CELL + GAP
    for cy in range(0, HEIGHT, pitch):
        for cx in range(0, WIDTH, pitch):
            # Strongest in a band around the power button, fading to the edges and the bottom.
            u = (cx + CELL / 2) / WIDTH - 0.5
            v = (cy + CELL / 2) / HEIGHT
            weight = math.exp(-((v - 0.35) ** 2) / 0.05) * (1.0 - 1.2 * u * u) + 0.15 * (1 - v)
            if rng.random() > 0.25 + 0.55 * weight:
                continue
            alpha = int(255 * min(1.0, 0.06 + 0.34 * weight * rng.random() ** 1.5))
            for y in range(cy, min(cy + CELL, HEIGHT)):
                row = pixels[y]
                for x in range(cx, min(cx + CELL, WIDTH)):
                    row[4 * x : 4 * x + 4] = [*ACCENT, alpha]
    with open(sys.argv[1], "wb") as out:
        out.write(png(WIDTH, HEIGHT, pixels))


if __name__ == "__main__":
    main()
