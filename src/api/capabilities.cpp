// kGetScannerModeSCANLIB: MODE SENSE and the capability block.
#include "api/capabilities.h"

#include <cstring>

#include "diag/log.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"

namespace kvarn {

namespace {

using protocol::loadBe16;
using protocol::loadBe32;

// Turns the scanner's MODE SENSE reply into fields of the caller's block and of the session's mode
// values, then logs them. fGetScannerModeSCANLIB reads the reply into a zeroed buffer and hands it
// to unpackScannerMode. The standard unpacking runs for both layouts; for the short one a second
// pass then replaces what that layout places elsewhere or lacks, so the two passes can't be
// swapped. The helpers here take single bits, bit groups and runs of big-endian numbers out of the
// buffer at offsets their callers give.
uint16_t bit(uint8_t byte, int n) {
    return static_cast<uint16_t>((byte >> n) & 1);
}

// Shifts the group down to bit 0 and masks it to `count` bits. For byte 0xB5, low 4 and count 3,
// the shift gives 0x0B and the mask 7 leaves 3.
uint16_t bits(uint8_t byte, int low, int count) {
    return static_cast<uint16_t>((byte >> low) & ((1 << count) - 1));
}

// Four big-endian 16-bit margins (top, bottom, left, right) into four 32-bit fields.
void unpackMargins(const uint8_t* p, uint32_t& top, uint32_t& bottom, uint32_t& left,
                   uint32_t& right) {
    // Reads eight bytes from p, so in the standard layout the platen margins at 47 end where the
    // feeder margins at 55 begin.
    top = loadBe16(p);
    bottom = loadBe16(p + 2);
    left = loadBe16(p + 4);
    right = loadBe16(p + 6);
}

// Six big-endian 16-bit resolutions: basic, maximum and minimum, x before y.
void unpackResolutions(const uint8_t* p, SCANLIBParam& b) {
    // Reads twelve bytes from p: a block at offset 35 ends just before offset 47.
    b.basicResoX = loadBe16(p);
    b.basicResoY = loadBe16(p + 2);
    b.maxResoX = loadBe16(p + 4);
    b.maxResoY = loadBe16(p + 6);
    b.minResoX = loadBe16(p + 8);
    b.minResoY = loadBe16(p + 10);
}

// Duplex, feeder type and paper stack share one byte in both layouts.
void unpackFeederByte(uint8_t byte, SCANLIBParam& b) {
    // Byte 0xA3, for example, gives both = 1, spfType = 2 and paperStack = 3.
    b.both = bit(byte, 7);
    b.spfType = bits(byte, 4, 3);
    b.paperStack = bits(byte, 0, 4);
}

// Reads as far as d[76], the last byte of the 77. With a short reply, only the fields taken from
// bytes 8 to 24 keep their values from here; the later ones are replaced by overwriteShort. A
// field added from a later offset therefore needs an assignment there too.
void unpackStandard(const uint8_t* d, SCANLIBParam& b, scan::DeviceModeValues& v) {
    b.MeasuementUnit = loadBe16(d + 8);
    // Four fields share byte 14. A value of 0xC5 gives type 1 with ready, mode and SPFPaperHold
    // all 1. The feeder operations later test this type to tell whether there is a feeder.
    b.type = bits(d[14], 0, 2);
    b.ready = bit(d[14], 7);
    b.mode = bit(d[14], 6);
    b.SPFPaperHold = bit(d[14], 2);
    b.maxXsizePlaten = loadBe32(d + 17);
    b.maxYsizePlaten = loadBe32(d + 21);
    b.maxXsizeSPF = loadBe32(d + 25);
    b.maxYsizeSPF = loadBe32(d + 29);
    b.traytype = bits(d[33], 6, 2);
    b.reverse = bit(d[33], 0);
    unpackFeederByte(d[34], b);
    unpackResolutions(d + 35, b);
    unpackMargins(d + 47, b.platenVoidTop, b.platenVoidBottom, b.platenVoidLeft, b.platenVoidRight);
    unpackMargins(d + 55, b.spfVoidTop, b.spfVoidBottom, b.spfVoidLeft, b.spfVoidRight);
    v.LineGap = d[63];
    v.BoundaryType = d[64];
    v.Boundary = d[65];
    v.GammaType = d[66];
    v.MaxImageSize = loadBe32(d + 67);
    b.jpegColorH = bit(d[71], 7);
    b.jpegColorM = bit(d[71], 6);
    b.jpegColorL = bit(d[71], 5);
    b.jpegColorLL = bit(d[71], 4);
    b.jpegGrayH = bit(d[71], 3);
    b.jpegGrayM = bit(d[71], 2);
    b.jpegGrayL = bit(d[71], 1);
    b.jpegGrayLL = bit(d[71], 0);
    b.MH = bit(d[72], 7);
    b.MR = bit(d[72], 6);
    b.MMR = bit(d[72], 5);
    b.IMC = d[73];
    v.RIF = bit(d[74], 7);
    b.BR = bit(d[74], 6);
    b.Segment = bit(d[74], 5);
    b.DT = bit(d[74], 4);
    v.Rot = bit(d[74], 3);
    b.W = bit(d[75], 7);
    b.B = bit(d[75], 6);
    b.R = bit(d[75], 5);
    b.G = bit(d[75], 4);
    // The low three bits of the byte whose top four bits are the light flags; bit 3 is not read.
    v.windowOption = bits(d[75], 0, 3);
    b.BusSpeed = bits(d[76], 0, 2);
}

// The older layout: the feeder shares the platen size and the margins, and what the layout
// lacks takes the values that generation always has.
void overwriteShort(const uint8_t* d, SCANLIBParam& b, scan::DeviceModeValues& v) {
    // These are the offsets unpackStandard used for the platen size, so both sizes come out equal
    // and the platen fields need no second assignment.
    b.maxXsizeSPF = loadBe32(d + 17);
    b.maxYsizeSPF = loadBe32(d + 21);
    // With no separate feeder size, everything from here on sits eight bytes earlier than in the
    // standard layout: 33 becomes 25, 34 becomes 26, 35 becomes 27 and 47 becomes 39.
    b.traytype = bits(d[25], 6, 2);
    unpackFeederByte(d[26], b);
    unpackResolutions(d + 27, b);
    unpackMargins(d + 39, b.platenVoidTop, b.platenVoidBottom, b.platenVoidLeft, b.platenVoidRight);
    unpackMargins(d + 39, b.spfVoidTop, b.spfVoidBottom, b.spfVoidLeft, b.spfVoidRight);

    // From here on nothing is read from the buffer. The first pass filled these fields from
    // offsets that mean something else in this layout or lie in the zeroed tail, so each one must
    // be set again.
    b.reverse = 1;
    v.LineGap = 0;
    v.BoundaryType = 0;
    v.Boundary = 0;
    v.GammaType = 0x80;
    // All bits set; logScannerMode prints this value as -1.
    v.MaxImageSize = 0xFFFFFFFFu;
    b.jpegColorH = b.jpegColorM = b.jpegColorL = b.jpegColorLL = 1;
    b.jpegGrayH = b.jpegGrayM = b.jpegGrayL = b.jpegGrayLL = 1;
    b.MH = b.MR = b.MMR = 0;
    b.IMC = 1;
    v.RIF = 1;
    b.BR = b.Segment = b.DT = 0;
    v.Rot = 0;
    b.W = b.B = b.R = b.G = 1;
    v.windowOption = 1;
    b.BusSpeed = 0;
}

// 16-bit fields are logged as signed values, 32-bit ones as %d of their bits.
int s16(uint16_t value) {
    // Keeps the 16 bits and reads them as signed: 1200 stays 1200, while 0xFFFF is logged as -1.
    return static_cast<int16_t>(value);
}
int s32(uint32_t value) {
    return static_cast<int32_t>(value);
}

}  // namespace

// Taking the array by reference fixes its size at compile time, so a buffer of only the short
// length is not accepted.
void unpackScannerMode(const uint8_t (&data)[protocol::kModeSenseLength], bool shortLayout,
                       SCANLIBParam& block, scan::DeviceModeValues& values) {
    unpackStandard(data, block, values);
    if (shortLayout)
        overwriteShort(data, block, values);
}

// Reads the fields as they stand in both structures, so it has to run after the unpacking. With
// the log file off it returns before formatting anything.
void logScannerMode(const SCANLIBParam& b, const scan::DeviceModeValues& v) {
    auto& log = libraryLog();
    if (!log.fileOn())
        return;
    log.error("    * Mode Sense Parameter");
    log.error("    >> MeasuementUnit = %d", s16(b.MeasuementUnit));
    log.error("    >> [SPF] type = %d, ready = %d, mode = %d", s16(b.type), s16(b.ready),
              s16(b.mode));
    log.error("    >> [SPF] spfType = %d, both = %d, reverse = %d", s16(b.spfType), s16(b.both),
              s16(b.reverse));
    log.error("    >> [SPF] SPFPaperHold = %d, traytype = %d, paperStack = %d", s16(b.SPFPaperHold),
              s16(b.traytype), s16(b.paperStack));
    log.error("    >> maxXsizePlaten = %d, maxYsizePlaten = %d", s32(b.maxXsizePlaten),
              s32(b.maxYsizePlaten));
    log.error("    >> maxXsizeSPF = %d, maxYsizeSPF = %d", s32(b.maxXsizeSPF), s32(b.maxYsizeSPF));
    log.error("    >> basicResoX = %d, basicResoY = %d", s16(b.basicResoX), s16(b.basicResoY));
    log.error("    >> maxResoX = %d, maxResoY = %d", s16(b.maxResoX), s16(b.maxResoY));
    log.error("    >> minResoX = %d, minResoY = %d", s16(b.minResoX), s16(b.minResoY));
    log.error("    >> Platen Void : Top = %d, Bottom = %d, Left = %d, Right = %d",
              s32(b.platenVoidTop), s32(b.platenVoidBottom), s32(b.platenVoidLeft),
              s32(b.platenVoidRight));
    log.error("    >> SPF Void    : Top = %d, Bottom = %d, Left = %d, Right = %d",
              s32(b.spfVoidTop), s32(b.spfVoidBottom), s32(b.spfVoidLeft), s32(b.spfVoidRight));
    // GammaType is the one value printed in hexadecimal; the short layout's fixed value shows as
    // 0x80.
    log.error("    >> LineGap = %d, BoundaryType = %d, Boundary = %d, GammaType = 0x%02X",
              s16(v.LineGap), s16(v.BoundaryType), s16(v.Boundary),
              static_cast<unsigned>(v.GammaType));
    log.error("    >> MaxImageSize = %d", s32(v.MaxImageSize));
    log.error("    >> JPEG Color : H = %d, M = %d, L = %d, LL = %d", s16(b.jpegColorH),
              s16(b.jpegColorM), s16(b.jpegColorL), s16(b.jpegColorLL));
    log.error("    >> JPEG Gray  : H = %d, M = %d, L = %d, LL = %d", s16(b.jpegGrayH),
              s16(b.jpegGrayM), s16(b.jpegGrayL), s16(b.jpegGrayLL));
    log.error("    >> MH = %d, MR = %d, MMR = %d", s16(b.MH), s16(b.MR), s16(b.MMR));
    log.error("    >> IMC = %d, RIF = %d, Rot = %d", s16(b.IMC), s16(v.RIF), s16(v.Rot));
    log.error("    >> BR = %d, Segment = %d, DT = %d", s16(b.BR), s16(b.Segment), s16(b.DT));
    log.error("    >> Light : W = %d, B = %d, R = %d, G = %d", s16(b.W), s16(b.B), s16(b.R),
              s16(b.G));
    log.error("    >> Bus Speed = %d", s16(b.BusSpeed));
}

void CScanDevice::fGetScannerModeSCANLIB() {
    uint8_t data[protocol::kModeSenseLength] = {};
    // One flag picks both the requested length and the unpacking, which must agree: a short reply
    // read with the standard offsets would fill the fields from the wrong bytes.
    const bool shortLayout = libraryLog().mirovel();
    const DWORD length = shortLayout ? protocol::kModeSenseShortLength : protocol::kModeSenseLength;
    // On failure the mode fields and the session's values keep what they held before;
    // runDeviceCommand has already copied the error into the caller's block.
    if (!runDeviceCommand(protocol::kOpModeSense, CommandDirection::kDataIn, data, length))
        return;
    unpackScannerMode(data, shortLayout, *m_pParam, m_session.modeValues());
    logScannerMode(*m_pParam, m_session.modeValues());
}

}  // namespace kvarn
