#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a few small inputs per target, each a
typical case of what the target reads (registry files, BMP files, fill parameters, scanner
sessions). The files are kept in the repository; run this again after changing an input format.
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- registry_file: a 12-byte header, the change's data, then the file

DEBUG = "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]"
STUB = "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]"


def registry(change, key, name, type_choice, data, own_key=b"", own_name=b"", raw_type=0):
    header = struct.pack("<BBBBIBBBB", change, key, name, type_choice, raw_type, len(data),
                         len(own_key), len(own_name), 0)
    return header + data + own_key + own_name


def registry_seeds():
    example = ("Windows Registry Editor Version 5.00\n\n" + DEBUG + "\n"
               '"LogFlagKvarn"=dword:00000003\n"LogDir"="/var/log/kvarn"\n'
               '"bUseDFil"=dword:00000001\n')
    # Set bMirovel (own name) in the Debug key (key index 1: byte 2).
    write("registry_file", "set-dword",
          registry(0, 2, 1, 1, b"\x01\x00\x00\x00", own_name=b"bMirovel") + example.encode())
    lines = ("REGEDIT4\r\n; a comment\r\n\r\n" + STUB + "\r\n"
             '"stubButtonEvent"=hex:04,00,00,00\r\n'
             '"Blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n'
             '  17,18,19,1a\r\n'
             '"Path"="C:\\\\Program Files\\\\\\"Kvarn\\""\r\n'
             '@="default"\r\n'
             "[HKEY_CURRENT_USER\\Other]\r\n"
             '"Ignored"=dword:1\r\n')
    # Delete the value the file names second ("stubButtonEvent"), key index 2 (the Stub key).
    write("registry_file", "delete-crlf-continued", registry(3, 4, 2, 0, b"") + lines.encode())
    # Create a new key of the input's own.
    write("registry_file", "create-key",
          registry(2, 1, 0, 0, b"", own_key=b"Software\\Tarsk\\New") + lines.encode())
    # The example widened to UTF-16, a string with a non-ASCII name.
    write("registry_file", "utf16-set-string",
          registry(4, 2, 1, 0, "Zürich\0".encode(), own_name="Ort".encode()) + example.encode())
    # UTF-8 with its mark, a value of a raw type (hex(7)).
    write("registry_file", "utf8-mark-raw-type",
          registry(0, 2, 4, 5, b"a\0b\0\0", raw_type=7) + b"\xef\xbb\xbf" + example.encode())


# ---- bmp_source: the file

def bmp(width, height, bits=24, offset=54, compression=0, rows=None, signature=b"BM"):
    stride = (3 * width + 3) // 4 * 4
    pixels = bytes((i * 37 + 11) % 256 for i in range(stride * height))
    if rows is not None:
        pixels = pixels[:stride * rows]
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(pixels),
                       2835, 2835, 0, 0)
    head = signature + struct.pack("<IHHI", 14 + 40 + len(pixels), 0, 0, offset)
    return head + info + pixels


def bmp_seeds():
    write("bmp_source", "3x2-padded", bmp(3, 2))
    write("bmp_source", "1x1", bmp(1, 1))
    write("bmp_source", "4x3-unpadded", bmp(4, 3))
    write("bmp_source", "17x9", bmp(17, 9))
    write("bmp_source", "refused-32-bit", bmp(2, 2, bits=32))
    write("bmp_source", "refused-short", bmp(5, 4, rows=2))


# ---- fill_source: width, height, bpp, pattern length, pattern

def fill(width, height, bpp, pattern):
    return struct.pack("<IIIH", width, height, bpp, len(pattern)) + bytes(pattern)


def fill_seeds():
    write("fill_source", "4x3-gray-123", fill(4, 3, 1, [1, 2, 3]))
    write("fill_source", "5x2-colour-one-byte", fill(5, 2, 3, [0x80]))
    write("fill_source", "7x5-colour-empty", fill(7, 5, 3, []))
    write("fill_source", "9x4-rgb", fill(9, 4, 3, [255, 0, 0, 0, 255, 0, 0, 0, 255, 7]))


# ---- scan_commands: settings, model, then operations (see runOperation)

CODES = [1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
         27, 28, 29, 30, 32, 100, 4, 6, 31, 0, 33, 99, -1]
MODELS = ["scanner", "duplex", "flatbed", "feeder", "legacy", "linegap", "zero"]
OP = {"raw": 112, "null": 113, "poke": 114, "request": 115, "buffers": 116, "open": 117,
      "close": 118, "wait": 119, "fault": 120, "clear": 122, "option": 123, "model": 124,
      "switch": 125}
FAULT_OPCODES = [0x100, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B,
                 0x4C, 0x4D, 0x4E, 0x53, 0x60, 0x66]


def settings(stub=False, mirovel=False, log=0, completion=0):
    return ((2 if stub else 0) | (4 if mirovel else 0) | ({0: 0, 2: 6, 3: 7}[log] << 3) |
            (completion << 6))


def cmd(*codes):
    out = b""
    for code in codes:
        out += bytes([0, CODES.index(code)])
    return out


def op(name, *args):
    return bytes([OP[name], *args])


def fault(kind, opcode, times=1, phase=1, status=0, flags=0, count=0, error=0, sense=b""):
    # kind, opcode (choose), times, phase, status (choose), flags, bytes (choose), error
    # (choose), 18 sense bytes. The choose bytes below 0x80 index the harness's lists.
    statuses = [0x08, 0x09, 0x02, 0x18, 0x19, 0x00, 0x22]
    counts = [0, 1, 2, 3, 10, 17, 36, 77, 65536]
    errors = [0, 31, 995, 996, 997, 1460, 6, 21]
    return (op("fault", kind - 1, FAULT_OPCODES.index(opcode), times, phase - 1,
               statuses.index(status), flags, counts.index(count), errors.index(error)) +
            sense.ljust(18, b"\0"))


def session(setting, model, *parts):
    return bytes([setting, MODELS.index(model)]) + b"".join(parts)


OPEN = op("open", 0)
START = OPEN + cmd(1, 3, 9)  # open, initialize, device search, mode sense


def scan_seeds():
    write("scan_commands", "flatbed-session",
          session(settings(), "flatbed", START, cmd(14, 10, 16, 15, 2), op("close")))
    # Feeder, duplex, log level 3, completions later: button name (16 bytes), scan setup
    # (32 bytes), colour profile name.
    write("scan_commands", "feeder-session-logged",
          session(settings(log=3, completion=1), "duplex", START, cmd(14, 11, 12),
                  op("buffers", 2, 0) + bytes(range(16)), cmd(29), op("buffers", 1, 0), cmd(30),
                  op("buffers", 3), cmd(24, 15, 2), op("close")))
    # Stub mode, older generation: a button press through the registry.
    write("scan_commands", "stub-legacy-button",
          session(settings(stub=True, mirovel=True, log=2), "legacy", START,
                  op("wait", 0, 1, 3, 4, 0, 0, 1), cmd(2), op("close")))
    # Faults: busy three times on INQUIRY, CHECK CONDITION on MODE SENSE, a stall of RESERVE
    # UNIT's status phase, short MODE SENSE data.
    write("scan_commands", "faults",
          session(settings(log=3), "duplex", OPEN, cmd(1),
                  fault(1, 0x41, times=3, status=0x08), cmd(3),
                  fault(2, 0x43, sense=b"\x70\x00\x05" + b"\0" * 9 + b"\x24\x00"), cmd(9, 9),
                  fault(7, 0x40, phase=2), cmd(14, 14),
                  fault(3, 0x43, count=17), cmd(9), cmd(15, 2), op("close")))
    # A scan request (letter page, 300 dpi gray), a data buffer, and the scan commands.
    # 300 dpi both ways, letter area, gray 8 bits, gamma 100, no rotation, the work folder.
    request = op("request", 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    write("scan_commands", "scan-request",
          session(settings(log=3), "duplex", START, cmd(14, 10), request,
                  op("buffers", 0, 0), cmd(13, 32, 25, 7, 7, 15, 2), op("close")))
    # Whole pages (operation 255) of a usual request: mode, resolution, same y, x, y, w, h,
    # gamma, rotation, JPEG, reverse (indexes into the harness's lists), then the lines a read.
    def page(mode=0, rotate=0, jpeg=0, lines=0):
        return bytes([255, 1, mode, 0, 1, 0, 0, 1, 1, 0, rotate, jpeg, 0, lines])
    write("scan_commands", "flatbed-gray-page",
          session(settings(), "flatbed", START, cmd(14, 10), page(), page(lines=1), cmd(15, 2),
                  op("close")))
    write("scan_commands", "feeder-colour-rotated-pages",
          session(settings(completion=1), "duplex", START, cmd(14, 11), page(mode=1, rotate=1),
                  page(mode=2, rotate=3, lines=2), cmd(15, 2), op("close")))
    write("scan_commands", "jpeg-colour-page",
          session(settings(), "scanner", START, cmd(14, 10), page(mode=1, jpeg=2, lines=3),
                  cmd(15, 2), op("close")))
    # Filter-mode event waits (one pushed event, one abort), the port switched to stub and back.
    write("scan_commands", "events-and-switches",
          session(settings(completion=2), "feeder", START, op("wait", 0, 1, 7, 1, 2, 3, 4, 5, 6, 7, 8),
                  op("wait", 0, 0, 0, 0), op("switch", 2), cmd(3), op("switch", 0), cmd(3, 2),
                  op("close")))


# ---- jpeg: the stream, encoded by seeds/jpeg_seeds.cpp with libjpeg

def jpeg_seeds():
    folder = os.path.join(HERE, "corpus", "jpeg")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        program = os.path.join(work, "jpeg_seeds")
        subprocess.run(["c++", "-O1", os.path.join(HERE, "seeds", "jpeg_seeds.cpp"), "-ljpeg",
                        "-o", program], check=True)
        subprocess.run([program, folder], check=True)


# ---- lossless: chan, bitsPerPixel (choose bytes), width, height, chunk size, the stream

class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        for i in range(count - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def bytes(self):
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            byte = 0
            for b in self.bits[i:i + 8]:
                byte = byte << 1 | b
            out.append(byte << (8 - len(self.bits[i:i + 8])))
        return bytes(out)


CATEGORY_CODES = [(0b00, 2), (0b01, 2), (0b10, 2), (0b110, 3), (0b1110, 4), (0b11110, 5),
                  (0b111110, 6), (0b1111110, 7), (0b11111110, 8)]


def lossless_stream(rows, chan):
    """The coded lines of `rows` (lists of samples, chan a pixel), as the filter reads them."""
    out = BitWriter()
    previous = None
    for y, row in enumerate(rows):
        if y % 16 == 0:
            previous = None
        start = len(out.bits)
        out.put(0, 16)
        for at, value in enumerate(row):
            j = at // chan
            a = row[at - chan] if j > 0 else None
            if previous is None:
                predicted = 128 if j == 0 else a
            elif j == 0:
                predicted = previous[at]
            else:
                b, d = previous[at], previous[at - chan]
                predicted = min(a, b) if d >= max(a, b) else max(a, b) if d <= min(a, b) else a + b - d
            error = (value - predicted) % 256
            if error >= 128:
                error -= 256
            n = abs(error).bit_length()
            out.put(*CATEGORY_CODES[n])
            if n:
                out.put(error if error > 0 else error + (1 << n) - 1, n)
        used = len(out.bits) - start
        out.put(0, 16 if used % 16 == 0 else 16 - used % 16)
        out.put(0, 16)
        while (len(out.bits) - start) % 128:
            out.put(0, 16)
        previous = row
    return out.bytes()


def lossless(chan_choice, bits_choice, width, height, chunk, stream):
    return struct.pack("<BBHHH", chan_choice, bits_choice, width, height, chunk) + stream


def lossless_seeds():
    flat = [[128] * 5 for _ in range(3)]
    write("lossless", "gray-5x3-flat", lossless(0, 0, 5, 3, 16, lossless_stream(flat, 1)))
    ramp = [[(x * 13 + y * 29) % 256 for x in range(7)] for y in range(20)]
    write("lossless", "gray-7x20-two-strips", lossless(0, 0, 7, 20, 16, lossless_stream(ramp, 1)))
    colour = [[(x * 41 + y * 7 + (x % 3) * 90) % 256 for x in range(3 * 4)] for y in range(5)]
    stream = lossless_stream(colour, 3)
    write("lossless", "colour-4x5-chunk-7", lossless(1, 1, 4, 5, 7, stream))
    write("lossless", "colour-4x5-cut", lossless(1, 1, 4, 5, 16, stream[:len(stream) // 2]))
    write("lossless", "refused-bitonal", lossless(0, 4, 8, 2, 16, lossless_stream(flat, 1)))
    write("lossless", "refused-wide", lossless(0, 0, 11825, 1, 16, b"\0" * 16))


# ---- colour_matching: width (16 bits), height, line padding, then the file

def clm_file(gamma, table, length=None):
    header = bytearray(60)
    struct.pack_into("<HHHH", header, 46, *gamma)
    struct.pack_into("<I", header, 56, len(table) if length is None else length)
    return bytes(header) + bytes(table)


def colour(width, height, padding, file):
    return struct.pack("<HBB", width, height, padding) + file


def colour_matching_seeds():
    # Offsets and slopes of the first cells (the offsets array only, the rest zeros).
    table = [(i * 37) % 256 for i in range(96)]
    write("colour_matching", "offsets-8x4", colour(8, 4, 0, clm_file((100, 110, 120, 130), table)))
    write("colour_matching", "empty-table-5x3-padded", colour(5, 3, 3, clm_file((1, 2, 3, 4), [])))
    write("colour_matching", "refused-cut-table", colour(4, 2, 1, clm_file((9, 9, 9, 9), table,
                                                                           length=200)))
    write("colour_matching", "refused-long-table", colour(4, 2, 0, clm_file((7, 7, 7, 7), [],
                                                                            length=196609)))
    write("colour_matching", "refused-short-header", colour(3, 1, 0, bytes(40)))


# ---- rotation_work_file: mode, angle, boundary, header (choose bytes), width, height, sizing,
# the file's bytes (sizing 0: the file is these bytes; 1 exact, 2 long, 3 short: filled to size)

ROTATE_MODES = [2, 5, 0]
ROTATE_ANGLES = [0, 90, 180, 270]
ROTATE_BOUNDARIES = [1, 1, 4, 2, 3, 8, 0]
ROTATE_HEADERS = [0, 0, 54, 1, 7]


def rotation(mode, angle, width, height, sizing, boundary=1, header=0, file=b""):
    return struct.pack("<BBBBHHB", ROTATE_MODES.index(mode), ROTATE_ANGLES.index(angle),
                       ROTATE_BOUNDARIES.index(boundary), ROTATE_HEADERS.index(header), width,
                       height, sizing) + file


def rotation_seeds():
    for mode, name in ((2, "gray"), (5, "colour"), (0, "bitonal")):
        for angle in ROTATE_ANGLES:
            write("rotation_work_file", "%s-%d-7x5" % (name, angle),
                  rotation(mode, angle, 7, 5, 1, file=bytes(range(40))))
    write("rotation_work_file", "gray-90-short", rotation(2, 90, 9, 6, 3))
    write("rotation_work_file", "colour-270-long", rotation(5, 270, 4, 3, 2))
    write("rotation_work_file", "bitonal-180-short", rotation(0, 180, 20, 4, 3))
    write("rotation_work_file", "gray-0-boundary-4-header-54",
          rotation(2, 0, 5, 3, 1, boundary=4, header=54))
    write("rotation_work_file", "colour-90-given", rotation(5, 90, 3, 2, 0, file=bytes(range(17))))


# ---- device_responses: model, settings, the request (pick bytes), then one choice an answer

RESPONSE_MODELS = ["scanner", "duplex", "flatbed", "feeder", "legacy", "linegap"]


def response_scan(model, feeder=False, duplex=False, mode=0, rotate=0, jpeg=0, lines=0,
                  answers=b"", stub=False, fault=None):
    # mode, rotate, jpeg, lines: indexes into the harness's lists (gray, 64 lines a read ...);
    # fault: kind, opcode (indexes), skip, phase byte, error (index), sense bytes.
    settings = (8 if feeder else 0) | (16 if duplex else 0) | (32 if stub else 0)
    faultBytes = b""
    if fault is not None:
        settings |= 64
        kind, opcode, skip, phase, error, sense = fault
        faultBytes = bytes([kind, opcode, skip, phase, error]) + sense.ljust(18, b"\0")
    request = bytes([mode, 0, 1, 0, 0, 1, 1, 0, rotate, jpeg, 0, lines])
    return bytes([RESPONSE_MODELS.index(model), settings]) + faultBytes + request + answers


def response_seeds():
    write("device_responses", "flatbed-gray", response_scan("flatbed"))
    write("device_responses", "feeder-colour-two-pages", response_scan("feeder", feeder=True, mode=1))
    write("device_responses", "duplex-rotated-90", response_scan("duplex", feeder=True, duplex=True,
                                                               rotate=1))
    write("device_responses", "scanner-jpeg-colour", response_scan("scanner", mode=1, jpeg=2))
    write("device_responses", "bitonal-one-line-reads", response_scan("linegap", mode=2, lines=1))
    write("device_responses", "stub-flatbed-gray", response_scan("flatbed", stub=True))
    # Port faults on READ (49h): failing on the third, the device gone on the second, CHECK
    # CONDITION on the first; a stalled status phase of STATUS CHECK (4Dh).
    write("device_responses", "read-fails-on-the-third",
          response_scan("scanner", fault=(0, 0, 2, 2, 0, b"")))
    write("device_responses", "device-gone-during-read",
          response_scan("duplex", feeder=True, rotate=1, fault=(2, 0, 1, 0, 3, b"")))
    write("device_responses", "check-condition-on-read",
          response_scan("scanner", mode=1, fault=(3, 0, 0, 0, 0, b"\x70\x00\x03" + b"\0" * 9 +
                                                  b"\x3a")))
    write("device_responses", "stalled-status-check",
          response_scan("flatbed", fault=(1, 2, 0, 1, 0, b"")))
    # Answers rewritten: busy statuses early, short data later.
    write("device_responses", "rewritten-answers",
          response_scan("duplex", answers=bytes([0, 0, 200, 1, 0, 0, 0, 210, 0, 1, 0, 0, 0, 0,
                                                 200, 2, 0x40] + [0] * 20 + [200, 0x22, 0, 0])))


if __name__ == "__main__":
    registry_seeds()
    bmp_seeds()
    fill_seeds()
    scan_seeds()
    jpeg_seeds()
    lossless_seeds()
    colour_matching_seeds()
    rotation_seeds()
    response_seeds()
