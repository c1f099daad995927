#!/usr/bin/env python3
"""Draws the placeholder emblem web/ryx-crest.png: a 107x160 shield with
transparency, made from scratch with the standard library only."""
import struct, sys, zlib

W, H = 107, 160

def shield(x, y):
    cx = (W - 1) / 2
    if y < 8 or y > H - 6:
        return None
    half = 48 if y < 100 else 48 * max(0.0, 1 - ((y - 100) / 56) ** 1.6)
    d = abs(x - cx)
    if d > half:
        return None
    edge = half - d < 4 or y < 12
    if edge:
        return (222, 184, 84, 255)  # gold rim
    band = 58 <= y <= 70
    if band:
        return (236, 240, 245, 255)
    tower = abs(x - cx) < 12 and 26 <= y <= 56 or (abs(x - cx) < 20 and 46 <= y <= 56)
    if tower:
        return (236, 240, 245, 255)
    return (22, 62, 112, 255)  # blue field

rows = []
for y in range(H):
    row = bytearray([0])
    for x in range(W):
        row += bytes(shield(x, y) or (0, 0, 0, 0))
    rows.append(bytes(row))

def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
out = sys.argv[1] if len(sys.argv) > 1 else "web/ryx-crest.png"
open(out, "wb").write(png)
