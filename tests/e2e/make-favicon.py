#!/usr/bin/python3
"""Draws the panel icon (public/favicon.png, 256x256, and public/favicon-32.png).

A blue rounded square with a white chat bubble holding a "V". Pure Python:
shapes are tested per sample, 4x4 samples per pixel, written with zlib + struct.
Run from anywhere: python3 tests/e2e/make-favicon.py
"""
import math
import os
import struct
import zlib

TOP = (0x5B, 0x84, 0xFF)     # gradient, top left
BOTTOM = (0x2B, 0x4F, 0xD6)  # gradient, bottom right
WHITE = (0xFF, 0xFF, 0xFF)
V_COLOUR = (0x3B, 0x6C, 0xF6)
DOT = (0x3C, 0xCF, 0x8A)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def in_triangle(px, py, a, b, c):
    def side(p1, p2):
        return (px - p2[0]) * (p1[1] - p2[1]) - (p1[0] - p2[0]) * (py - p2[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def colour_at(x, y):
    """Colour and alpha of one sample, in the 256-unit design space."""
    if not in_round_rect(x, y, 8, 8, 248, 248, 56):
        return None
    # the "online" dot in the top right corner, with a ring of the background
    d_dot = math.hypot(x - 196, y - 64)
    if d_dot <= 22:
        return DOT
    t = (x + y) / 512.0
    bg = tuple(round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3))
    if d_dot <= 31:
        return bg
    bubble = in_round_rect(x, y, 44, 60, 204, 182, 40) or in_triangle(x, y, (70, 170), (112, 176), (58, 214))
    if not bubble:
        return bg
    if seg_dist(x, y, 90, 94, 124, 150) <= 14 or seg_dist(x, y, 124, 150, 162, 94) <= 14:
        return V_COLOUR
    return WHITE


def render(size, samples=4):
    scale = 256.0 / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    c = colour_at(x, y)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row += b"\0\0\0\0"
            else:
                row += bytes((round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), round(255 * n / samples ** 2)))
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def png(w, h, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "public")
    for size, name in ((256, "favicon.png"), (32, "favicon-32.png")):
        with open(os.path.join(out, name), "wb") as f:
            f.write(render(size, 4 if size >= 64 else 8))
