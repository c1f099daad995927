#!/usr/bin/env python3
"""Makes the program's Windows icon from the emblem: the RGBA PNG centred on a
square transparent canvas, stored as one PNG image in an .ico file.

    python3 scripts/make_icon.py EMBLEM.png OUT.ico
"""
import struct
import sys
import zlib


def read_rgba(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s: not a PNG file" % path)
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit("%s: only 8-bit RGBA without interlace is read" % path)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b, c = prev[x], prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, rows


def png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    w, h, rows = read_rgba(sys.argv[1])
    size = max(w, h)
    left, top = (size - w) // 2, (size - h) // 2
    blank = b"\0\0\0\0"
    square = [blank * size] * top
    square += [blank * left + r + blank * (size - w - left) for r in rows]
    square += [blank * size] * (size - h - top)
    image = png(size, square)
    # One entry; a width and height of 0 stand for 256, so sizes up to 255 fit.
    entry = struct.pack("<BBBBHHII", size & 255, size & 255, 0, 0, 1, 32, len(image), 6 + 16)
    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1) + entry + image)


main()
