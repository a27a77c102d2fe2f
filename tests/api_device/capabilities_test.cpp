// The capability block: MODE SENSE bytes into the caller's block offsets and the scanner
// object's device-side values, in both layouts, and the log lines that describe it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/capabilities.h"
#include "diag/log.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

using kvarn::protocol::kModeSenseLength;
using Block = uint8_t[kModeSenseLength];

// A field of the caller's block by byte offset, as the caller's declaration sees it.
uint32_t fieldAt(const SCANLIBParam& param, size_t offset, size_t width) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&param);
    uint32_t value = 0;
    // Copies into a zeroed 32-bit value, so a 16-bit field fills the low two bytes and the rest
    // stay zero. memcpy also avoids reading the block through a pointer of another type.
    std::memcpy(&value, bytes + offset, width / 8);  // little-endian host, as the interface
    return value;
}

struct Field {
    size_t offset;
    // In bits, 16 or 32; the readers divide by 8 to get bytes.
    size_t width;
    uint32_t expected;
};

// Every byte of the standard layout set to a value that gives each field a distinct result.
void fillStandard(Block& d) {
    // `d` is a reference to the array, so sizeof gives the whole block and not the size of a
    // pointer.
    std::memset(d, 0, sizeof d);
    d[8] = 0x04, d[9] = 0xB0;                                // unit 1200
    // 0xC5 is 1100 0101: bit 7 ready, bit 6 mode, bit 2 paper hold, and 01 in the lowest bits for
    // the type.
    d[14] = 0xC5;                                            // type 1, ready, mode, paper hold
    d[17] = 0x00, d[18] = 0x00, d[19] = 0x27, d[20] = 0xD8;  // 10200
    d[21] = 0x00, d[22] = 0x00, d[23] = 0x36, d[24] = 0xD8;  // 14040
    d[25] = 0x01, d[26] = 0x02, d[27] = 0x03, d[28] = 0x04;
    d[29] = 0x00, d[30] = 0x00, d[31] = 0x41, d[32] = 0xA0;  // 16800
    // The tray type is in bits 7-6, here binary 10, and the reverse flag is bit 0.
    d[33] = 0x81;                                            // tray 2, reverse 1
    // 0xB7 is 1 011 0111: the top bit is the both flag, the next three give spfType 3 and the low
    // bits give stack 7.
    d[34] = 0xB7;                                            // both 1, spf 3, stack 7
    // X and Y of each pair differ by one, so a swapped pair fails the test.
    const uint16_t resolutions[6] = {600, 601, 1200, 1201, 50, 51};
    // Stores each value high byte first in bytes 35-46: 600 is 0x0258, so d[35] is 0x02 and d[36]
    // is 0x58.
    for (int i = 0; i < 6; ++i)
        d[35 + 2 * i] = uint8_t(resolutions[i] >> 8), d[36 + 2 * i] = uint8_t(resolutions[i]);
    d[47] = 0x01, d[48] = 0x2C;  // platen top 300
    // These are the low bytes of 16-bit margins; the high bytes at 49, 51 and 53 keep the zero
    // from memset.
    d[50] = 2, d[52] = 3, d[54] = 4;
    // Read as a signed value and widened to the 32-bit field, 0x8001 would become 0xFFFF8001.
    d[55] = 0x80, d[56] = 0x01;  // feeder top 32769: a 16-bit value, unsigned
    d[58] = 6, d[60] = 7, d[62] = 8;
    d[63] = 8, d[64] = 1, d[65] = 3, d[66] = 0xFF;
    d[67] = 0x00, d[68] = 0x10, d[69] = 0x00, d[70] = 0x00;  // 1,048,576
    // 0xA5 is 1010 0101, with H, M, L and LL from the top bit down, colour first. The two halves
    // are opposites, so swapping them would show.
    d[71] = 0xA5;                                            // colour H,L; gray M,LL
    d[72] = 0xA0;                                            // MH, MMR
    d[73] = 0x7E;                                            // IMC
    // 0xA8 is 1010 1000: RIF is bit 7, Segment bit 5 and Rot bit 3. BR and DT, bits 6 and 4, stay
    // clear.
    d[74] = 0xA8;                                            // RIF, Segment, Rot
    // The high half 0101 sets B and G and leaves W and R clear. The low half is 1010, so bit 3 is
    // set too and must not reach the window option, which is 2.
    d[75] = 0x5A;                                            // B, G; window option 2
    // The upper six bits are set and must be masked off: only binary 10 is left.
    d[76] = 0xFE;                                            // bus speed 2
}

TEST(Capabilities, StandardLayoutFillsEveryFieldAtItsOffset) {
    Block data;
    fillStandard(data);
    SCANLIBParam param;
    // A filler other than zero shows both a byte written by mistake and a field that should be
    // written as 0 but is skipped.
    std::memset(&param, 0xEE, sizeof param);
    const SCANLIBParam before = param;
    scan::DeviceModeValues values;
    kvarn::unpackScannerMode(data, false, param, values);

    // The zero entries count as well: with the 0xEE filler, a field left unwritten reads 0xEEEE
    // and fails.
    const std::vector<Field> fields = {
        {0x0a0, 16, 1200},       {0x0a2, 16, 1},     {0x0a4, 16, 1},     {0x0a6, 16, 1},
        {0x0a8, 16, 3},          {0x0aa, 16, 1},     {0x0ac, 16, 1},     {0x0ae, 16, 1},
        {0x0b0, 16, 2},          {0x0b2, 16, 7},     {0x0c8, 32, 10200}, {0x0cc, 32, 14040},
        {0x0d0, 32, 0x01020304}, {0x0d4, 32, 16800}, {0x0d8, 16, 600},   {0x0da, 16, 601},
        {0x0dc, 16, 1200},       {0x0de, 16, 1201},  {0x0e0, 16, 50},    {0x0e2, 16, 51},
        {0x0e4, 32, 300},        {0x0e8, 32, 2},     {0x0ec, 32, 3},     {0x0f0, 32, 4},
        {0x0f4, 32, 32769},      {0x0f8, 32, 6},     {0x0fc, 32, 7},     {0x100, 32, 8},
        {0x104, 16, 1},          {0x106, 16, 0},     {0x108, 16, 1},     {0x10a, 16, 0},
        {0x10c, 16, 0},          {0x10e, 16, 1},     {0x110, 16, 0},     {0x112, 16, 1},
        {0x114, 16, 1},          {0x116, 16, 0},     {0x118, 16, 1},     {0x11a, 16, 0x7E},
        {0x11c, 16, 0},          {0x11e, 16, 1},     {0x120, 16, 0},     {0x122, 16, 0},
        {0x124, 16, 1},          {0x126, 16, 0},     {0x128, 16, 1},     {0x17a, 16, 2},
    };
    // One mark for each byte of the block. The table above thus also defines which bytes the
    // unpacker may touch, such as none of 0x0b4-0x0c7.
    std::vector<bool> written(sizeof param, false);
    for (const Field& f : fields) {
        EXPECT_EQ(fieldAt(param, f.offset, f.width), f.expected)
            << "offset " << std::hex << f.offset;
        for (size_t i = 0; i < f.width / 8; ++i)
            written[f.offset + i] = true;
    }
    // Nothing outside the capability fields changes (the gaps between them included).
    const auto* now = reinterpret_cast<const uint8_t*>(&param);
    const auto* was = reinterpret_cast<const uint8_t*>(&before);
    for (size_t i = 0; i < sizeof param; ++i) {
        if (!written[i]) {
            EXPECT_EQ(now[i], was[i]) << "byte " << std::hex << i;
        }
    }

    // These values go to the scanner object and not to the caller's block, so the offset table
    // cannot cover them.
    EXPECT_EQ(values.LineGap, 8);
    EXPECT_EQ(values.BoundaryType, 1);
    EXPECT_EQ(values.Boundary, 3);
    EXPECT_EQ(values.GammaType, 0xFF);
    EXPECT_EQ(values.MaxImageSize, 1048576u);
    EXPECT_EQ(values.RIF, 1);
    EXPECT_EQ(values.Rot, 1);
    EXPECT_EQ(values.windowOption, 2);
}

// The bit fields one at a time, so a swapped pair of bits shows.
TEST(Capabilities, SingleBitsLandInTheirOwnFields) {
    struct Case {
        int byte;
        uint8_t value;
        size_t offset;
    };
    // RIF and Rot, bits 7 and 3 of byte 74, are not listed, because they land in `values` and have
    // no offset in the caller's block.
    const Case cases[] = {
        {14, 0x80, 0x0a4}, {14, 0x40, 0x0a6}, {14, 0x04, 0x0ae}, {33, 0x01, 0x0ac},
        {34, 0x80, 0x0aa}, {71, 0x80, 0x104}, {71, 0x40, 0x106}, {71, 0x20, 0x108},
        {71, 0x10, 0x10a}, {71, 0x08, 0x10c}, {71, 0x04, 0x10e}, {71, 0x02, 0x110},
        {71, 0x01, 0x112}, {72, 0x80, 0x114}, {72, 0x40, 0x116}, {72, 0x20, 0x118},
        {74, 0x40, 0x11c}, {74, 0x20, 0x11e}, {74, 0x10, 0x120}, {75, 0x80, 0x122},
        {75, 0x40, 0x124}, {75, 0x20, 0x126}, {75, 0x10, 0x128},
    };
    for (const Case& c : cases) {
        Block data = {};
        data[c.byte] = c.value;
        SCANLIBParam param{};
        scan::DeviceModeValues values;
        kvarn::unpackScannerMode(data, false, param, values);
        uint32_t total = 0;
        // Adds up the fields from 0x0a0 to 0x128 as 16-bit words, a 32-bit field counting as two.
        // A total of 1 together with the check on c.offset means that no other word in the range
        // was set.
        for (size_t offset = 0x0a0; offset < 0x12a; offset += 2)
            total += fieldAt(param, offset, 16);
        EXPECT_EQ(fieldAt(param, c.offset, 16), 1u) << "byte " << c.byte << " value " << +c.value;
        EXPECT_EQ(total, 1u) << "byte " << c.byte << " value " << +c.value;
    }
}

TEST(Capabilities, ShortLayoutReadsItsOwnBytesAndTheFixedValues) {
    Block data = {};
    data[8] = 0x04, data[9] = 0xB0;
    data[14] = 0x01;
    data[17] = 0x00, data[18] = 0x00, data[19] = 0x27, data[20] = 0xD8;
    data[21] = 0x00, data[22] = 0x00, data[23] = 0x36, data[24] = 0xD8;
    data[25] = 0x40;  // tray type 1
    // 0x95 is 1 001 0101, divided like byte 34 of the standard layout.
    data[26] = 0x95;  // duplex, feeder type 1, stack 5
    const uint16_t resolutions[6] = {300, 301, 600, 601, 75, 76};
    // The same six resolutions in the same order as in the standard layout, but they start at byte
    // 27 and end at byte 38.
    for (int i = 0; i < 6; ++i)
        data[27 + 2 * i] = uint8_t(resolutions[i] >> 8), data[28 + 2 * i] = uint8_t(resolutions[i]);
    // Four big-endian 16-bit margins, 10, 20, 30 and 40, for top, bottom, left and right.
    const uint8_t margins[8] = {0x00, 0x0A, 0x00, 0x14, 0x00, 0x1E, 0x00, 0x28};
    std::memcpy(data + 39, margins, sizeof margins);

    SCANLIBParam param{};
    scan::DeviceModeValues values;
    // A value the unpacker must replace: the check for 1 at the end fails if the short layout
    // leaves it alone.
    values.windowOption = 7;
    kvarn::unpackScannerMode(data, true, param, values);

    EXPECT_EQ(param.MeasuementUnit, 1200);
    EXPECT_EQ(param.type, 1);
    EXPECT_EQ(param.maxXsizePlaten, 10200u);
    EXPECT_EQ(param.maxYsizePlaten, 14040u);
    // The block gives one maximum size, in bytes 17-24, and the feeder is expected to get the same
    // figures as the platen.
    EXPECT_EQ(param.maxXsizeSPF, 10200u);
    EXPECT_EQ(param.maxYsizeSPF, 14040u);
    EXPECT_EQ(param.traytype, 1);
    EXPECT_EQ(param.both, 1);
    EXPECT_EQ(param.spfType, 1);
    EXPECT_EQ(param.paperStack, 5);
    EXPECT_EQ(param.basicResoX, 300);
    EXPECT_EQ(param.basicResoY, 301);
    EXPECT_EQ(param.maxResoX, 600);
    EXPECT_EQ(param.maxResoY, 601);
    EXPECT_EQ(param.minResoX, 75);
    EXPECT_EQ(param.minResoY, 76);
    const uint32_t platen[4] = {param.platenVoidTop, param.platenVoidBottom, param.platenVoidLeft,
                                param.platenVoidRight};
    const uint32_t feeder[4] = {param.spfVoidTop, param.spfVoidBottom, param.spfVoidLeft,
                                param.spfVoidRight};
    // One set of margins serves both platen and feeder.
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(platen[i], 10u * (i + 1));
        EXPECT_EQ(feeder[i], 10u * (i + 1));
    }

    // The test data is zero from byte 47 on, so the non-zero values from here down are set by the
    // unpacker, not read from the later bytes that the standard layout uses.
    EXPECT_EQ(param.reverse, 1);
    EXPECT_EQ(values.LineGap, 0);
    EXPECT_EQ(values.BoundaryType, 0);
    EXPECT_EQ(values.Boundary, 0);
    EXPECT_EQ(values.GammaType, 0x80);
    EXPECT_EQ(values.MaxImageSize, 0xFFFFFFFFu);
    for (uint16_t jpeg : {param.jpegColorH, param.jpegColorM, param.jpegColorL, param.jpegColorLL,
                          param.jpegGrayH, param.jpegGrayM, param.jpegGrayL, param.jpegGrayLL})
        EXPECT_EQ(jpeg, 1);
    // The fields are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(param.MH + param.MR + param.MMR, 0);
    EXPECT_EQ(param.IMC, 1);
    EXPECT_EQ(values.RIF, 1);
    EXPECT_EQ(param.BR + param.Segment + param.DT, 0);
    EXPECT_EQ(values.Rot, 0);
    EXPECT_EQ(param.W + param.B + param.R + param.G, 4);
    EXPECT_EQ(values.windowOption, 1);
    EXPECT_EQ(param.BusSpeed, 0);
}

TEST(Capabilities, LogLinesInOrder) {
    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    registry.setDword(kvarn::test::kDebugKey, "LogFlagKvarn", 1);
    registry.setString(kvarn::test::kDebugKey, "LogDir", folder.str());
    kvarn::libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");

    Block data;
    fillStandard(data);
    // Replaces bytes of the standard block after it is filled, so the log shows how large values
    // are printed: all ones in this 32-bit field appear as -1.
    data[25] = 0xFF, data[26] = 0xFF, data[27] = 0xFF, data[28] = 0xFF;  // -1 as %d
    // 0x9000 is 36864, which is logged as 36864 - 65536 = -28672. The feeder top margin of 32769
    // sits in a 32-bit field and stays positive.
    data[35] = 0x90, data[36] = 0x00;  // a 16-bit field is logged as a signed value
    SCANLIBParam param{};
    scan::DeviceModeValues values;
    kvarn::unpackScannerMode(data, false, param, values);
    // Takes both objects, because its lines mix caller fields with device-side values, as in the
    // line with IMC, RIF and Rot.
    kvarn::logScannerMode(param, values);
    // Ends the logging before the file is read and before the folder and registry objects are
    // destroyed.
    kvarn::libraryLog().reset();

    // Compares the whole file, so an extra, missing or moved line fails too. IMC is printed in
    // decimal, 126 for 0x7E, while GammaType is in hex.
    EXPECT_EQ(kvarn::test::readTextFile(folder.file("KvarnLog.txt")),
              "    * Mode Sense Parameter\n"
              "    >> MeasuementUnit = 1200\n"
              "    >> [SPF] type = 1, ready = 1, mode = 1\n"
              "    >> [SPF] spfType = 3, both = 1, reverse = 1\n"
              "    >> [SPF] SPFPaperHold = 1, traytype = 2, paperStack = 7\n"
              "    >> maxXsizePlaten = 10200, maxYsizePlaten = 14040\n"
              "    >> maxXsizeSPF = -1, maxYsizeSPF = 16800\n"
              "    >> basicResoX = -28672, basicResoY = 601\n"
              "    >> maxResoX = 1200, maxResoY = 1201\n"
              "    >> minResoX = 50, minResoY = 51\n"
              "    >> Platen Void : Top = 300, Bottom = 2, Left = 3, Right = 4\n"
              "    >> SPF Void    : Top = 32769, Bottom = 6, Left = 7, Right = 8\n"
              "    >> LineGap = 8, BoundaryType = 1, Boundary = 3, GammaType = 0xFF\n"
              "    >> MaxImageSize = 1048576\n"
              "    >> JPEG Color : H = 1, M = 0, L = 1, LL = 0\n"
              "    >> JPEG Gray  : H = 0, M = 1, L = 0, LL = 1\n"
              "    >> MH = 1, MR = 0, MMR = 1\n"
              "    >> IMC = 126, RIF = 1, Rot = 1\n"
              "    >> BR = 0, Segment = 1, DT = 0\n"
              "    >> Light : W = 0, B = 1, R = 0, G = 1\n"
              "    >> Bus Speed = 2\n");
}

}  // namespace
}  // namespace kvarn::test
