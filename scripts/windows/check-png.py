#!/usr/bin/env python3
"""Checks that a PNG file decodes to an image of the given size and mode.

    check-png.py FILE WIDTH HEIGHT lineart|gray|color [DPI]

Reads every chunk (lengths and CRCs), the header, the resolution in pHYs when DPI is given, and
inflates and unfilters the image data: its length must be that of HEIGHT rows of the mode, each
with a valid filter type, and the page must not be one flat value (nor, in colour, gray only).
Exit status 0 when all holds, 1 with the reason on stderr otherwise.
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
# colour type, bit depth, bits a pixel
MODES = {"lineart": (0, 1, 1), "gray": (0, 8, 8), "color": (2, 8, 24)}


class Bad(Exception):
    pass


def chunks(data):
    if not data.startswith(SIGNATURE):
        raise Bad("no PNG signature")
    pos = len(SIGNATURE)
    while pos < len(data):
        if pos + 8 > len(data):
            raise Bad("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc_at = pos + 8 + length
        if len(body) != length or crc_at + 4 > len(data):
            raise Bad(f"truncated {kind!r} chunk")
        (crc,) = struct.unpack(">I", data[crc_at:crc_at + 4])
        if zlib.crc32(kind + body) != crc:
            raise Bad(f"bad CRC in {kind!r} chunk")
        yield kind, body
        pos = crc_at + 4


def check(path, width, height, mode, dpi):
    with open(path, "rb") as f:
        data = f.read()
    header = None
    phys = None
    idat = []
    ended = False
    for kind, body in chunks(data):
        if ended:
            raise Bad("data after IEND")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"pHYs":
            phys = struct.unpack(">IIB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            ended = True
    if header is None or not ended:
        raise Bad("no IHDR or no IEND")
    w, h, depth, colour, compression, filtering, interlace = header
    colour_type, bit_depth, bits = MODES[mode]
    if (w, h) != (width, height):
        raise Bad(f"{w} x {h} pixels, expected {width} x {height}")
    if (colour, depth) != (colour_type, bit_depth):
        raise Bad(f"colour type {colour} depth {depth}, expected {colour_type} depth {bit_depth}")
    if (compression, filtering, interlace) != (0, 0, 0):
        raise Bad("unexpected compression, filter method or interlace")
    if dpi is not None:
        per_metre = round(dpi / 0.0254)
        if phys != (per_metre, per_metre, 1):
            raise Bad(f"pHYs {phys}, expected {per_metre} pixels a metre both ways")
    pixels = zlib.decompress(b"".join(idat))
    stride = (width * bits + 7) // 8
    if len(pixels) != height * (stride + 1):
        raise Bad(f"{len(pixels)} bytes of image data, expected {height * (stride + 1)}")
    image = unfilter(pixels, height, stride, max(1, bits // 8))
    if image.count(image[0]) == len(image):
        raise Bad(f"every byte is {image[0]}: a blank page")
    if mode == "color" and image[0::3] == image[1::3] == image[2::3]:
        raise Bad("a colour page with gray pixels only")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(data, height, stride, bpp):
    image = bytearray(height * stride)
    prior = bytearray(stride)
    for y in range(height):
        at = y * (stride + 1)
        kind = data[at]
        row = bytearray(data[at + 1:at + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                row[i] = (row[i] + row[i - bpp]) & 0xFF
        elif kind == 2:
            row = bytearray((r + p) & 0xFF for r, p in zip(row, prior))
        elif kind == 3:
            for i in range(stride):
                left = row[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + ((left + prior[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = row[i - bpp] if i >= bpp else 0
                upper_left = prior[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + paeth(left, prior[i], upper_left)) & 0xFF
        elif kind != 0:
            raise Bad(f"row {y} has filter type {kind}")
        image[y * stride:(y + 1) * stride] = row
        prior = row
    return bytes(image)


def main(argv):
    if len(argv) not in (5, 6) or argv[4] not in MODES:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path, mode = argv[1], argv[4]
    dpi = int(argv[5]) if len(argv) == 6 else None
    try:
        check(path, int(argv[2]), int(argv[3]), mode, dpi)
    except (Bad, OSError, zlib.error) as error:
        print(f"{path}: {error}", file=sys.stderr)
        return 1
    print(f"{path}: {argv[2]} x {argv[3]} {mode}" + (f" at {dpi} dpi" if dpi else "") + ", decodes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
