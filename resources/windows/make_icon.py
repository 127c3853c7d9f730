#!/usr/bin/env python3
"""Draws the program's icon (the shapes of resources/linux/duskledger-recorder.svg:
an amber rounded square, a dark sun setting over three ledger lines) without
any graphics library, and writes it as a Windows icon with PNG images at
16, 24, 32, 48, 64 and 256 pixels. Usage: make_icon.py OUT.ico [OUT-256.png]
The result is kept in the repository (duskledger-recorder.ico); run this again
after changing the drawing."""
import struct
import sys
import zlib

AMBER = (0xF4, 0xB6, 0x3E)
INK = (0x17, 0x21, 0x1D)


def inside_rounded(x, y, left, top, width, height, radius):
    cx = min(max(x, left + radius), left + width - radius)
    cy = min(max(y, top + radius), top + height - radius)
    return left <= x <= left + width and top <= y <= top + height and \
        (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """The drawing in the SVG's 256-unit square: None outside the mark."""
    if not inside_rounded(x, y, 8, 8, 240, 240, 52):
        return None
    if y <= 128 and (x - 128) ** 2 + (y - 128) ** 2 <= 60 ** 2:
        return INK
    for left, top, width, height in ((48, 146, 160, 16), (68, 176, 120, 14), (92, 202, 72, 12)):
        if inside_rounded(x, y, left, top, width, height, height / 2):
            return INK
    return AMBER


def render(size, samples=4):
    rows = []
    scale = 256.0 / size
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) * scale, (py + (sy + 0.5) / samples) * scale)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = samples * samples
            row += bytes([r // a, g // a, b // a, 255 * a // n] if a else [0, 0, 0, 0])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + \
        chunk(b"IEND", b"")


def main():
    sizes = [16, 24, 32, 48, 64, 256]
    images = [render(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(images[-1])


if __name__ == "__main__":
    main()
