#!/usr/bin/env python3
"""Checks with the build host's libtiff that a TIFF file decodes to pages of the given size and mode.

    check-tiff.py FILE PAGES WIDTH HEIGHT lineart|gray|color DPI

Opens the file with libtiff (libtiff.so.6, Debian's libtiff6), and for each of the PAGES
directories reads the size, samples, bit depth, photometric interpretation, compression (CCITT
Group 4 for lineart, Deflate otherwise) and resolution, then decodes every strip: the page must
not be one flat value (nor, in colour, gray only). Exit status 0 when all holds, 1 with the reason
on stderr otherwise.
"""
import ctypes
import ctypes.util
import sys

TAG_WIDTH, TAG_LENGTH, TAG_BITS, TAG_COMPRESSION, TAG_PHOTOMETRIC = 256, 257, 258, 259, 262
TAG_SAMPLES, TAG_XRES, TAG_YRES = 277, 282, 283
COMPRESSION_CCITT_G4, COMPRESSION_DEFLATE = 4, 8
# samples, bits a sample, photometric, compression
MODES = {
    "lineart": (1, 1, 0, COMPRESSION_CCITT_G4),
    "gray": (1, 8, 1, COMPRESSION_DEFLATE),
    "color": (3, 8, 2, COMPRESSION_DEFLATE),
}


class Bad(Exception):
    pass


def load_libtiff():
    name = ctypes.util.find_library("tiff") or "libtiff.so.6"
    lib = ctypes.CDLL(name)
    lib.TIFFOpen.restype = ctypes.c_void_p
    lib.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.TIFFClose.argtypes = [ctypes.c_void_p]
    lib.TIFFReadDirectory.argtypes = [ctypes.c_void_p]
    lib.TIFFNumberOfStrips.restype = ctypes.c_uint32
    lib.TIFFNumberOfStrips.argtypes = [ctypes.c_void_p]
    lib.TIFFStripSize.restype = ctypes.c_int64
    lib.TIFFStripSize.argtypes = [ctypes.c_void_p]
    lib.TIFFReadEncodedStrip.restype = ctypes.c_int64
    lib.TIFFReadEncodedStrip.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p,
                                         ctypes.c_int64]
    return lib


def field(lib, tiff, tag, kind):
    value = kind()
    if not lib.TIFFGetField(ctypes.c_void_p(tiff), ctypes.c_uint32(tag), ctypes.byref(value)):
        raise Bad(f"no tag {tag}")
    return value.value


def page_bytes(lib, tiff):
    size = lib.TIFFStripSize(tiff)
    buffer = ctypes.create_string_buffer(size)
    data = bytearray()
    for strip in range(lib.TIFFNumberOfStrips(tiff)):
        n = lib.TIFFReadEncodedStrip(tiff, strip, buffer, size)
        if n < 0:
            raise Bad(f"strip {strip} does not decode")
        data += buffer.raw[:n]
    return bytes(data)


def check_page(lib, tiff, page, width, height, mode, dpi):
    samples, bits, photometric, compression = MODES[mode]
    got = (field(lib, tiff, TAG_WIDTH, ctypes.c_uint32), field(lib, tiff, TAG_LENGTH, ctypes.c_uint32))
    if got != (width, height):
        raise Bad(f"page {page}: {got[0]} x {got[1]}, not {width} x {height}")
    layout = (field(lib, tiff, TAG_SAMPLES, ctypes.c_uint16), field(lib, tiff, TAG_BITS, ctypes.c_uint16),
              field(lib, tiff, TAG_PHOTOMETRIC, ctypes.c_uint16),
              field(lib, tiff, TAG_COMPRESSION, ctypes.c_uint16))
    if layout != (samples, bits, photometric, compression):
        raise Bad(f"page {page}: samples, bits, photometric, compression {layout},"
                  f" not {(samples, bits, photometric, compression)} for {mode}")
    resolution = (field(lib, tiff, TAG_XRES, ctypes.c_float), field(lib, tiff, TAG_YRES, ctypes.c_float))
    if resolution != (dpi, dpi):
        raise Bad(f"page {page}: resolution {resolution}, not {dpi} dpi")
    data = page_bytes(lib, tiff)
    row = (width * samples * bits + 7) // 8
    if len(data) != row * height:
        raise Bad(f"page {page}: {len(data)} bytes decoded, not {row * height}")
    if len(set(data)) < 2:
        raise Bad(f"page {page}: one flat value")
    if mode == "color" and all(data[i] == data[i + 1] == data[i + 2] for i in range(0, len(data), 3)):
        raise Bad(f"page {page}: colour page holds gray only")


def check(path, pages, width, height, mode, dpi):
    lib = load_libtiff()
    tiff = lib.TIFFOpen(path.encode(), b"r")
    if not tiff:
        raise Bad("libtiff cannot open it")
    try:
        for page in range(1, pages + 1):
            check_page(lib, tiff, page, width, height, mode, dpi)
            more = lib.TIFFReadDirectory(tiff)
            if page < pages and not more:
                raise Bad(f"{page} pages, not {pages}")
            if page == pages and more:
                raise Bad(f"more than {pages} pages")
    finally:
        lib.TIFFClose(tiff)


def main(argv):
    if len(argv) != 7 or argv[5] not in MODES:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path, pages, width, height, mode, dpi = argv[1], int(argv[2]), int(argv[3]), int(argv[4]), argv[5], \
        float(argv[6])
    try:
        check(path, pages, width, height, mode, dpi)
    except (Bad, OSError) as error:
        print(f"{path}: {error}", file=sys.stderr)
        return 1
    print(f"{path}: {pages} page(s) of {width} x {height} {mode}, {dpi:g} dpi, decoded by libtiff")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
