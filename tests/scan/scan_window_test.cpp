// The SET WINDOW descriptor, the compression refusal, the GET WINDOW reply and the READ IMAGE
// SIZE log lines.
#include "scan/scan_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"

namespace {

using kvarn::scan::buildWindowDescriptor;
using kvarn::scan::GetWindowReply;
using kvarn::scan::WindowDescriptor;

// A request with every descriptor field distinct, and fields the descriptor does not carry set
// too, so that none leaks in.
SCANLIBScanRequest richRequest() {
    SCANLIBScanRequest r{};
    r.fResolution.xUnused = 0x1111;
    r.fResolution.x = 600;
    r.fResolution.yUnused = 0x2222;
    r.fResolution.y = 1200;
    r.fArea = {0x01020304, 0x00000A0B, 10200, 13200};
    r.fWindowByte22 = 0x5A;
    // Wider than the byte it goes into: only the low byte 0x80 may reach the descriptor.
    r.fThreshold = 0x1280;
    r.fCMode = 5;
    r.fBitsPerPixel = 24;
    r.fWindowWord27 = 0xBEEF;
    r.fReverseImage = 1;
    r.fWindowFlag30 = 3;
    r.fWindowBits40 = 2;
    // Only the low two bits fit the lamp field, so 7 arrives as 3 and must not spill into the
    // neighbouring bits of byte 40.
    r.fLampColor = 7;
    r.fDraft = 1;
    r.fGamma = {220, 768};
    r.fBGRemoval = 1;
    r.fSegmentation = 3;
    r.fDynamicThreshold = 5;
    r.fCompressionXfer = 2;
    r.fRotate = 90;
    r.fWIA = 1;
    // A recognisable filler for the gaps: 0xEE occurs nowhere in the expected descriptor, so a
    // byte copied from a gap shows up.
    std::memset(r.gap08, 0xEE, sizeof r.gap08);
    std::memset(r.gap1d, 0xEE, sizeof r.gap1d);
    return r;
}

// Multi-byte values go out with the high byte first: 600 is 0x0258, sent as 02 58. The area is
// sent twice, at bytes 6-21 and 42-57, and both copies have to agree.
TEST(WindowDescriptor, RichRequestByteForByte) {
    const WindowDescriptor expected = {
        0x00, 0x00,                                            // 0-1
        0x02, 0x58, 0x04, 0xB0,                                // resolutions 600, 1200
        0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x0A, 0x0B,        // area x, y
        0x00, 0x00, 0x27, 0xD8, 0x00, 0x00, 0x33, 0x90,        // area w, h
        0x5A,                                                  // 22
        0x80,                                                  // threshold, low byte
        0x00,                                                  // 24
        0x11,                                                  // JPEG colour, level 2
        0x18,                                                  // bits per pixel
        0xBE, 0xEF,                                            // 27-28
        0x80,                                                  // reverse
        0x01,                                                  // bit 0 of the flag
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 31-39
        0xB2,  // 10 in bits 7-6, lamp 3, window option 2
        0x9C,  // draft, background removal, segmentation, dynamic threshold
        0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x0A, 0x0B,  // area again
        0x00, 0x00, 0x27, 0xD8, 0x00, 0x00, 0x33, 0x90,
    };
    EXPECT_EQ(buildWindowDescriptor(richRequest(), 2), expected);
}

TEST(WindowDescriptor, BitFieldsKeepToTheirBits) {
    SCANLIBScanRequest r = richRequest();
    // As 32 bits this is FF FF FF FE; the checks look at its first and last byte (6 and 9) and at
    // the last byte of the second copy (45).
    r.fArea.x = -2;
    // Shifted left by 7, 2 becomes 0x100, whose low byte is 0.
    r.fReverseImage = 2;  // shifted out of the byte
    r.fWindowFlag30 = 2;
    r.fWindowBits40 = 5;  // only its low two bits land in bits 7-6
    r.fLampColor = 1;
    r.fDraft = 0;
    r.fBGRemoval = 2;
    r.fSegmentation = 1;
    r.fDynamicThreshold = 0;
    // These options all end up as 1 in the low bits of byte 40; option 2 is kept as 2 in the test
    // above. The byte is 0x40 from the low bits of 5, plus 0x10 for lamp 1, plus 1.
    for (int option : {0, 1, 3, 7}) {
        const WindowDescriptor d = buildWindowDescriptor(r, static_cast<uint16_t>(option));
        EXPECT_EQ(d[6], 0xFF);
        EXPECT_EQ(d[9], 0xFE);
        EXPECT_EQ(d[45], 0xFE);
        EXPECT_EQ(d[29], 0x00);
        EXPECT_EQ(d[30], 0x00);
        EXPECT_EQ(d[40], 0x51) << option;  // 01, lamp 1, option bits 1
        EXPECT_EQ(d[41], 0x08);
    }
}

// Without compression the code is the low byte of the mode, so 0x0102 gives 0x02. With compression
// it is 15 + level for mode 5 exactly and 31 + level for other modes: mode 5 at level 2 gives 17,
// mode 16 at level 2 gives 33.
TEST(WindowDescriptor, ImageCodeFollowsModeAndCompression) {
    const struct {
        int16_t cMode;
        uint32_t compression;
        uint8_t code;
    } cases[] =
        {
            {5, 0, 5},         {2, 0, 2},   {0, 0, 0},  {48, 0, 48}, {5, 1, 16},
            {5, 2, 17},        {5, 3, 18},  {2, 1, 32}, {2, 2, 33},  {2, 3, 34},
            {0, 1, 32},        {16, 2, 33},  // colour, but not exactly mode 5
            {0x0102, 0, 0x02},
        };
    for (const auto& c : cases) {
        SCANLIBScanRequest r{};
        r.fCMode = c.cMode;
        r.fCompressionXfer = c.compression;
        EXPECT_EQ(kvarn::scan::windowImageCode(r), c.code) << c.cMode << "/" << c.compression;
        EXPECT_EQ(buildWindowDescriptor(r, 1)[25], c.code);
    }
}

class SetWindowTest : public kvarn::test::LogCaptureTest {};

TEST_F(SetWindowTest, CompressionAboveThreeSendsNothing) {
    SCANLIBScanRequest r = richRequest();
    // The first value past the limit and the largest one. The log prints the level as a signed
    // number, so 0xFFFFFFFF appears as -1.
    for (uint32_t compression : {4u, 0xFFFFFFFFu}) {
        r.fCompressionXfer = compression;
        const auto plan = kvarn::scan::planSetWindow(r, 2, log);
        EXPECT_FALSE(plan.send);
        EXPECT_EQ(plan.refusal, (kvarn::scan::StatusSense{STATUS_CHECKCONDITION, 4, 0, 0}));
        EXPECT_EQ(lastLine(),
                  "    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. "
                  "fSetParametersSCANLIB : Not supported. fCompressionXfer is " +
                      std::to_string(static_cast<int>(compression)) + ".");
    }
    // Level 3 is the highest accepted. The plan then carries the finished descriptor and an
    // all-zero refusal, so callers have to look at send before using either.
    r.fCompressionXfer = 3;
    const auto plan = kvarn::scan::planSetWindow(r, 2, log);
    EXPECT_TRUE(plan.send);
    EXPECT_EQ(plan.refusal, kvarn::scan::StatusSense{});
    EXPECT_EQ(plan.descriptor, buildWindowDescriptor(r, 2));
    EXPECT_EQ(plan.descriptor[25], 18);
}

// Builds a reply whose other bytes, the area included, are 0. If applyGetWindow() took more than
// resolutions and code from it, those zeros would overwrite values in the copy.
GetWindowReply reply(uint16_t xRes, uint16_t yRes, uint8_t code) {
    GetWindowReply d{};
    d[2] = static_cast<uint8_t>(xRes >> 8), d[3] = static_cast<uint8_t>(xRes);
    d[4] = static_cast<uint8_t>(yRes >> 8), d[5] = static_cast<uint8_t>(yRes);
    d[25] = code;
    return d;
}

// Codes 16-18 split into mode 5 and level code - 15, codes 32-34 into mode 2 and level code - 31:
// 33 gives mode 2, level 2. Any other code here is the mode itself and leaves the compression as
// it was, as code 5 does with level 2. The neighbours 15, 19, 31 and 35 mark the edges.
TEST(GetWindow, TakesResolutionsModeAndCompressionIntoTheCopy) {
    const struct {
        uint8_t code;
        uint32_t compressionBefore;
        int16_t cMode;
        uint32_t compression;
    } cases[] = {
        {33, 0, 2, 2},  {32, 0, 2, 1},  {34, 0, 2, 3}, {16, 0, 5, 1},  {17, 3, 5, 2},
        {18, 0, 5, 3},  {5, 2, 5, 2},   {2, 0, 2, 0},  {19, 1, 19, 1}, {15, 0, 15, 0},
        {31, 0, 31, 0}, {35, 0, 35, 0}, {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        SCANLIBScanRequest copy = richRequest();
        copy.fCompressionXfer = c.compressionBefore;
        // Starts as a copy of the same request, so the comparison of the whole block also proves
        // that the remaining fields are left alone.
        SCANLIBScanRequest expected = copy;
        expected.fResolution.x = 300;
        expected.fResolution.y = 600;
        expected.fCMode = c.cMode;
        expected.fCompressionXfer = c.compression;
        kvarn::scan::applyGetWindow(reply(300, 600, c.code), copy);
        EXPECT_EQ(std::memcmp(&copy, &expected, sizeof copy), 0);
    }
}

class ReadImageSizeTest : public kvarn::test::LogCaptureTest {};

TEST_F(ReadImageSizeTest, LogsTheDeviceFigures) {
    kvarn::scan::ReadImageSizeReply d{};
    // Big-endian figures with two values above the signed 16-bit range: 0xCE40 must be logged as
    // 52800 and 0x8001 as 32769, not as negative numbers. The scan size is 0x01805E20 = 25189920.
    const uint8_t figures[] = {0x00, 0x00, 0x09, 0xF8, 0x0C, 0xE8, 0x09, 0xF6, 0xCE, 0x40,
                               0x00, 0x00, 0x00, 0x00, 0x01, 0x80, 0x5E, 0x20, 0x80, 0x01};
    std::memcpy(d.data(), figures, sizeof figures);
    kvarn::scan::logReadImageSize(d, log);
    // Byte 13 lies just above the 32-bit size in bytes 14-17. A non-zero value adds the remark to
    // the line but does not change the byte count printed.
    d[13] = 0x02;  // above 4 GB
    kvarn::scan::logReadImageSize(d, log);
    EXPECT_EQ(logText(),
              "    * READ IMAGE SIZE value\n"
              "    With Gap and Boudary  : Width=2552[pixel], Hight=3304[pixel]\n"
              "    Real Width and Height : Width=2550[pixel], Hight=52800[pixel]\n"
              "    Scan Image Size       : 25189920[Byte]\n"
              "    Void Image Size       : 32769[Byte]\n"
              "    * READ IMAGE SIZE value\n"
              "    With Gap and Boudary  : Width=2552[pixel], Hight=3304[pixel]\n"
              "    Real Width and Height : Width=2550[pixel], Hight=52800[pixel]\n"
              "    Scan Image Size       : 25189920[Byte] (2 is high byte over 4GB)\n"
              "    Void Image Size       : 32769[Byte]\n");
}

// The resolutions and the image code, up to byte 25, still lie inside the short 51-byte window
// reply. The short size reply ends before bytes 18-19, where the full one carries the void image
// size.
TEST(ReplyLengths, ShortBlocksOfTheOlderGeneration) {
    EXPECT_EQ(kvarn::scan::getWindowLength(false), 58u);
    EXPECT_EQ(kvarn::scan::getWindowLength(true), 51u);
    EXPECT_EQ(kvarn::scan::readImageSizeLength(false), 20u);
    EXPECT_EQ(kvarn::scan::readImageSizeLength(true), 18u);
}

}  // namespace
