// The TWAIN size of a request and the device-side size sets, with their log lines.
#include "scan/scan_parameters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "log_capture.h"

namespace {

using kvarn::scan::CalculateFirmParam;
using kvarn::scan::CalculateTWAINParam;
using kvarn::scan::ColourClass;
using kvarn::scan::DeviceModeValues;
using kvarn::scan::FirmParam;
using kvarn::scan::SizeSet;

constexpr const char* kWorkDir = "C:\\work";

SCANLIBParam request(int16_t xRes, int16_t yRes, int32_t areaWidth, int32_t areaHeight,
                     int16_t cMode) {
    SCANLIBParam p{};
    p.fScannerCmd.fResolution.x = xRes;
    p.fScannerCmd.fResolution.y = yRes;
    p.fScannerCmd.fArea = {0, 0, areaWidth, areaHeight};
    p.fScannerCmd.fCMode = cMode;
    p.fScannerCmd.fszWorkDir = kWorkDir;
    p.reserved1cc = 0xDEADBEEF;
    return p;
}

class TwainParamTest : public kvarn::test::LogCaptureTest {};

struct TwainCase {
    const char* what;
    int16_t xRes, yRes;
    int32_t areaWidth, areaHeight;
    int16_t cMode;
    int16_t rotate;
    uint32_t fixedWidth, fixedHeight;
    // expected
    int32_t areaWidthOut, areaHeightOut;
    uint32_t width, height, rowBytes;
};

TEST_F(TwainParamTest, OutputSizeFromTheAreaOrAreaFromAFixedOutputSize) {
    const TwainCase cases[] = {
        {"letter width, gray", 300, 300, 10200, 13200, 2, 0, 0, 0, 10200, 13200, 2550, 3300, 2550},
        {"bitonal", 300, 300, 10200, 13200, 0, 0, 0, 0, 10200, 13200, 2550, 3300, 319},
        {"bitonal 48", 300, 300, 10200, 13200, 48, 0, 0, 0, 10200, 13200, 2550, 3300, 319},
        {"colour", 300, 300, 10200, 13200, 5, 0, 0, 0, 10200, 13200, 2550, 3300, 7650},
        {"colour 19", 300, 300, 10200, 13200, 19, 0, 0, 0, 10200, 13200, 2550, 3300, 7650},
        {"gray 35, truncated", 301, 299, 10200, 13200, 35, 0, 0, 0, 10200, 13200, 2558, 3289, 2558},
        {"fixed width", 300, 300, 1, 1, 2, 0, 1000, 500, 4000, 2000, 1000, 500, 1000},
        {"fixed width rounded up", 700, 300, 1, 1, 2, 0, 1000, 500, 1715, 2000, 1000, 500, 1000},
        {"only one fixed: from the area", 300, 300, 10200, 13200, 2, 0, 1000, 0, 10200, 13200, 2550,
         3300, 2550},
        {"rotate 90: exchanged, window kept", 200, 200, 10200, 13200, 2, 90, 0, 0, 10200, 13200,
         2200, 1700, 2200},
        {"rotate 270", 200, 200, 10200, 13200, 5, 270, 0, 0, 10200, 13200, 2200, 1700, 6600},
        {"rotate 180: not exchanged", 200, 200, 10200, 13200, 2, 180, 0, 0, 10200, 13200, 1700,
         2200, 1700},
        {"rotate 90 with a fixed size", 300, 300, 1, 1, 0, 90, 1000, 500, 4000, 2000, 500, 1000,
         63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SCANLIBParam p = request(c.xRes, c.yRes, c.areaWidth, c.areaHeight, c.cMode);
        p.fScannerCmd.fRotate = c.rotate;
        p.fWidth = c.fixedWidth;
        p.fHeight = c.fixedHeight;
        EXPECT_EQ(CalculateTWAINParam(p, log), STATUS_GOOD);
        EXPECT_EQ(p.status, STATUS_GOOD);
        EXPECT_EQ(p.fScannerCmd.fArea.w, c.areaWidthOut);
        EXPECT_EQ(p.fScannerCmd.fArea.h, c.areaHeightOut);
        EXPECT_EQ(p.fWidth, c.width);
        EXPECT_EQ(p.fHeight, c.height);
        EXPECT_EQ(p.fRowbytes, c.rowBytes);
        EXPECT_EQ(p.fTotalLines, c.height);
        EXPECT_EQ(p.reserved1cc, 0u);
    }
}

TEST_F(TwainParamTest, LogsTheRequestAndTheSize) {
    SCANLIBParam p = request(300, 300, 10200, 13200, 2);
    auto& r = p.fScannerCmd;
    r.fArea.x = -12;
    r.fArea.y = 200;
    r.fBitsPerPixel = 8;
    r.fThreshold = 128;
    r.fReverseImage = 1;
    r.fLampColor = 2;
    r.fDraft = 3;
    r.fRotate = 180;
    r.fWIA = 4;
    r.fBGRemoval = 5;
    r.fSegmentation = 6;
    r.fDynamicThreshold = 7;
    r.fGamma = {220, 768};
    ASSERT_EQ(CalculateTWAINParam(p, log), STATUS_GOOD);
    EXPECT_EQ(logText(),
              "    * Parameter : TWAIN Param Before SET WINDOW\n"
              "    | fResolution(x,y) = 300, 300\n"
              "    | fArea(x,y,w,h) = -12, 200, 10200, 13200\n"
              "    | fCMode = 2, fBitsPerPixel = 8\n"
              "    | fThreshold = 128, fReverseImage = 1, fLampColor = 2, fDraft = 3\n"
              "    | fRotate = 180, fWIA = 4, fBGRemoval = 5, fSegmentation = 6, "
              "fDynamicThreshold = 7\n"
              "    | fGamma(num, size) = 220, 768\n"
              "    * Parameter : TWAIN Width/Height Before SET WINDOW\n"
              "    | [TWAIN      ] fWidth = 2550 (fRowbytes = 2550), fHeight = 3300\n");
}

TEST_F(TwainParamTest, TheAreaWrittenBackIsTheOneLogged) {
    SCANLIBParam p = request(700, 300, 1, 1, 2);
    p.fWidth = 1000;
    p.fHeight = 500;
    ASSERT_EQ(CalculateTWAINParam(p, log), STATUS_GOOD);
    EXPECT_NE(logText().find("    | fArea(x,y,w,h) = 0, 0, 1715, 2000\n"), std::string::npos);
}

struct RefusalCase {
    const char* what;
    SCANLIBParam param;
    const char* line;
    bool logsTheRequest;  // the zero-size check comes after the request lines
};

SCANLIBParam with(SCANLIBParam p, void (*change)(SCANLIBParam&)) {
    change(p);
    return p;
}

const std::string kLongDir(247, 'd');  // 247 + "\" + "Scan.raw" = 256 characters

TEST_F(TwainParamTest, BadRequestsAreRefusedWithTheirLine) {
    const SCANLIBParam good = request(300, 300, 10200, 13200, 2);
    const RefusalCase cases[] = {
        {"x resolution 0", with(good, [](SCANLIBParam& p) { p.fScannerCmd.fResolution.x = 0; }),
         "fScannerCmd.fResolution is 0.", false},
        {"y resolution negative",
         with(good, [](SCANLIBParam& p) { p.fScannerCmd.fResolution.y = -300; }),
         "fScannerCmd.fResolution is 0.", false},
        {"no work folder", with(good, [](SCANLIBParam& p) { p.fScannerCmd.fszWorkDir = nullptr; }),
         "fScannerCmd.fszWorkDir is invalid.", false},
        {"empty work folder", with(good, [](SCANLIBParam& p) { p.fScannerCmd.fszWorkDir = ""; }),
         "fScannerCmd.fszWorkDir is invalid.", false},
        {"work file path past its buffer",
         with(good, [](SCANLIBParam& p) { p.fScannerCmd.fszWorkDir = kLongDir.c_str(); }),
         "fScannerCmd.fszWorkDir is too long.", false},
        {"area width 0", with(good, [](SCANLIBParam& p) { p.fScannerCmd.fArea.w = 0; }),
         "Either fWidth/fHeight/fRowbytes/fArea is 0.", true},
        {"area below one pixel", with(good, [](SCANLIBParam& p) { p.fScannerCmd.fArea.h = 3; }),
         "Either fWidth/fHeight/fRowbytes/fArea is 0.", true},
        {"no colour class", with(good, [](SCANLIBParam& p) { p.fScannerCmd.fCMode = 7; }),
         "Either fWidth/fHeight/fRowbytes/fArea is 0.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SCANLIBParam p = c.param;
        const size_t before = logText().size();
        EXPECT_EQ(CalculateTWAINParam(p, log), STATUS_INVALIDPARAM);
        EXPECT_EQ(p.status, STATUS_INVALIDPARAM);
        EXPECT_EQ(lastLine(), std::string("    ***** ERROR ***** CalculateTWAINParam() ") + c.line);
        const bool logged = logText().find("TWAIN Param Before", before) != std::string::npos;
        EXPECT_EQ(logged, c.logsTheRequest);
    }
}

// Sizes beyond their 32-bit fields would wrap into a plausible but wrong image size; they are
// refused and the block keeps its values.
TEST_F(TwainParamTest, SizesBeyondTheirFieldsAreRefusedNotWrapped) {
    const SCANLIBParam good = request(300, 300, 10200, 13200, 2);
    const SCANLIBParam cases[] = {
        with(good,
             [](SCANLIBParam& p) {
                 p.fScannerCmd.fResolution.x = 32767;
                 p.fScannerCmd.fArea.w = std::numeric_limits<int32_t>::max();
             }),
        with(good,
             [](SCANLIBParam& p) {
                 p.fScannerCmd.fResolution.x = 1;  // 1200 x 2^32 / 1 is no area
                 p.fWidth = std::numeric_limits<uint32_t>::max();
                 p.fHeight = 1;
             }),
        with(good,
             [](SCANLIBParam& p) {
                 p.fScannerCmd.fResolution.x = 1200;  // 1.5e9 pixels fit, 3 bytes each do not
                 p.fScannerCmd.fArea.w = 1500000000;
                 p.fScannerCmd.fCMode = 5;
             }),
        with(good, [](SCANLIBParam& p) { p.fScannerCmd.fArea.w = -1200; }),
    };
    for (const auto& c : cases) {
        SCANLIBParam p = c;
        EXPECT_EQ(CalculateTWAINParam(p, log), STATUS_INVALIDPARAM);
        EXPECT_EQ(lastLine(),
                  "    ***** ERROR ***** CalculateTWAINParam() fWidth/fHeight/fRowbytes/fArea is "
                  "out of range.");
        p.status = c.status;
        EXPECT_EQ(std::memcmp(&p, &c, sizeof p), 0);
    }
}

TEST(WorkFilePath, BackslashAndFileNameWithinTheBuffer) {
    using kvarn::scan::workFilePath;
    EXPECT_EQ(workFilePath("C:\\work"), "C:\\work\\Scan.raw");
    EXPECT_EQ(workFilePath("C:\\work\\"), "C:\\work\\Scan.raw");
    EXPECT_EQ(workFilePath(nullptr), std::nullopt);
    EXPECT_EQ(workFilePath(""), std::nullopt);
    const std::string longest(246, 'd');  // 255 characters with "\Scan.raw"
    EXPECT_EQ(workFilePath(longest.c_str())->size(), 255u);
    EXPECT_EQ(workFilePath((longest + "\\").c_str())->size(), 255u);
    EXPECT_EQ(workFilePath((longest + "d").c_str()), std::nullopt);
    EXPECT_EQ(workFilePath(std::string(5000, 'd').c_str()), std::nullopt);
}

// --- Device-side sizes ---

class FirmParamTest : public kvarn::test::LogCaptureTest {
  protected:
    // An accepted request for a window of exactly width x height pixels at 1200 dpi.
    static SCANLIBScanRequest window(uint32_t width, uint32_t height, int16_t cMode) {
        return window(1200, 1200, static_cast<int32_t>(width), static_cast<int32_t>(height), cMode);
    }
    static SCANLIBScanRequest window(int16_t xRes, int16_t yRes, int32_t areaWidth,
                                     int32_t areaHeight, int16_t cMode) {
        SCANLIBScanRequest r{};
        r.fResolution.x = xRes;
        r.fResolution.y = yRes;
        r.fArea = {0, 0, areaWidth, areaHeight};
        r.fCMode = cMode;
        return r;
    }
    static SCANLIBScanRequest turned(SCANLIBScanRequest r) {
        r.fRotate = 90;
        return r;
    }
    FirmParam firm(const SCANLIBScanRequest& accepted, const DeviceModeValues& device = {},
                   SizeSet target = {100, 100, 300}) {
        return CalculateFirmParam(accepted, accepted.fCMode, target, device, log);
    }
};

TEST_F(FirmParamTest, BoundaryPaddingRoundsRowsUpToTheUnit) {
    struct Case {
        int16_t cMode;
        uint32_t width;
        uint16_t boundaryType, boundary;
        uint32_t actualRowBytes, acquireRowBytes;
    } const cases[] = {
        {5, 1001, 1, 3, 3003, 3012},                                 // unit 12
        {2, 1001, 1, 3, 1001, 1004},                                 // unit 4
        {0, 1001, 1, 3, 126, 128},     {5, 1000, 1, 3, 3000, 3000},  // already a multiple
        {5, 1001, 1, 0, 3003, 3003},                                 // unit 3
        {2, 1001, 1, 255, 1001, 1024}, {5, 1001, 0, 3, 3003, 3003},  // no boundary rule
        {5, 1001, 2, 3, 3003, 3003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cMode << " " << c.width << " " << c.boundary);
        DeviceModeValues device;
        device.BoundaryType = c.boundaryType;
        device.Boundary = c.boundary;
        const FirmParam f = firm(window(c.width, 50, c.cMode), device);
        ASSERT_EQ(f.status, STATUS_GOOD);
        EXPECT_EQ(f.actual, (SizeSet{c.width, 50, c.actualRowBytes}));
        EXPECT_EQ(f.acquire, (SizeSet{c.width, 50, c.acquireRowBytes}));
        EXPECT_EQ(f.boundaryPadding, c.acquireRowBytes - c.actualRowBytes);
        EXPECT_EQ(f.preLinear, f.actual);
    }
}

TEST_F(FirmParamTest, LineGapAddsLinesToColourOnly) {
    struct Case {
        int16_t cMode;
        int16_t yRes;
        uint16_t lineGap;
        uint32_t gapLines;
    } const cases[] = {
        {5, 300, 8, 4},  {5, 600, 8, 8}, {5, 1600, 8, 0},  // step 4, 2, 0
        {5, 400, 7, 4},                                    // step 3: 7 / 3 = 2
        {17, 300, 8, 4}, {2, 300, 8, 0}, {0, 300, 8, 0},  {5, 300, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cMode << " " << c.yRes << " " << c.lineGap);
        DeviceModeValues device;
        device.LineGap = c.lineGap;
        const FirmParam f = firm(window(300, c.yRes, 1200, 1200, c.cMode), device);
        ASSERT_EQ(f.status, STATUS_GOOD);
        EXPECT_EQ(f.actual.height, static_cast<uint32_t>(c.yRes));
        EXPECT_EQ(f.gapLines, c.gapLines);
        EXPECT_EQ(f.acquire.height, f.actual.height + c.gapLines);
        EXPECT_EQ(f.preLinear.height, f.actual.height);
    }
}

TEST_F(FirmParamTest, RotationScalingTargetAndIntermediate) {
    struct Case {
        const char* what;
        SCANLIBScanRequest accepted;
        int16_t requestedCMode;
        SizeSet target;
        SizeSet preLinear, afterLinear, intermediate;
    };
    SCANLIBScanRequest colour = window(2400, 3000, 5);
    SCANLIBScanRequest turned = colour;
    turned.fRotate = 90;
    SCANLIBScanRequest upside = colour;
    upside.fRotate = 180;
    SCANLIBScanRequest gray = window(2400, 3000, 2);
    const Case cases[] = {
        {"two-stage reduction",
         colour,
         5,
         {1000, 1000, 3000},
         {2400, 3000, 7200},
         {1000, 1000, 3000},
         {1201, 1501, 3603}},
        {"rotated 90",
         turned,
         5,
         {1000, 800, 3000},
         {3000, 2400, 9000},
         {1000, 800, 3000},
         {1501, 1201, 4503}},
        {"rotated 180",
         upside,
         5,
         {1000, 800, 3000},
         {2400, 3000, 7200},
         {1000, 800, 3000},
         {1201, 1501, 3603}},
        // Asked bitonal, delivered gray: scaled in gray, so gray rows after scaling.
        {"bitonal from a gray device",
         gray,
         0,
         {1000, 800, 125},
         {2400, 3000, 2400},
         {1000, 800, 1000},
         {1201, 1501, 1201}},
        {"gray 32 from a gray device",
         gray,
         32,
         {1000, 800, 1000},
         {2400, 3000, 2400},
         {1000, 800, 1000},
         {1201, 1501, 1201}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FirmParam f = CalculateFirmParam(c.accepted, c.requestedCMode, c.target, {}, log);
        ASSERT_EQ(f.status, STATUS_GOOD);
        EXPECT_EQ(f.preLinear, c.preLinear);
        EXPECT_EQ(f.afterLinear, c.afterLinear);
        EXPECT_EQ(f.intermediate, c.intermediate);
        EXPECT_EQ(f.acquire, f.actual);
    }
}

TEST_F(FirmParamTest, UnusableSizesAreRefused) {
    const struct {
        const char* what;
        SCANLIBScanRequest accepted;
        DeviceModeValues device;
        int16_t requestedCMode = 5;
        SizeSet target = {100, 100, 300};
    } cases[] = {
        {"accepted x resolution 0", window(0, 300, 10200, 13200, 5), {}},
        // A line-gap step of 1200 / 0 must never be reached.
        {"accepted y resolution 0", window(300, 0, 10200, 13200, 5), {8, 0, 0, 255, 0}},
        {"negative resolution", window(300, -300, 10200, 13200, 5), {8, 0, 0, 255, 0}},
        {"no colour class", window(300, 300, 10200, 13200, 9), {}},
        {"window below a pixel", window(300, 300, 3, 13200, 2), {}},
        {"negative area", window(300, 300, -10200, 13200, 2), {}},
        {"rows beyond 32 bits", window(1200, 1200, 1500000000, 10, 5), {}},
        {"padding beyond 32 bits", window(1200, 1200, 1431655765, 10, 5), {0, 1, 255, 255, 0}},
        {"turned rows beyond 32 bits", turned(window(1200, 1200, 10, 1500000000, 5)), {}},
        // Gray asked, colour answered: the scaled rows are colour rows of the asked width.
        {"target rows beyond 32 bits",
         window(300, 300, 10200, 13200, 5),
         {},
         2,
         {1500000000, 100, 1500000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = logText().size();
        const FirmParam f =
            CalculateFirmParam(c.accepted, c.requestedCMode, c.target, c.device, log);
        EXPECT_EQ(f.status, STATUS_INVALIDPARAM);
        EXPECT_EQ(logText().substr(before),
                  "    ***** ERROR ***** CalculateFirmParam() Invalid param.\n");
    }
}

TEST_F(FirmParamTest, LogsTheAcceptedRequestAndTheSizeSets) {
    SCANLIBScanRequest accepted = window(300, 300, 10200, 13200, 5);
    accepted.fArea.x = 120;
    accepted.fBitsPerPixel = 24;
    accepted.fRotate = 90;
    accepted.fGamma = {100, 0};
    DeviceModeValues device;
    device.BoundaryType = 1;
    device.Boundary = 3;
    device.LineGap = 8;
    const FirmParam f = CalculateFirmParam(accepted, 5, {1650, 1275, 4950}, device, log);
    ASSERT_EQ(f.status, STATUS_GOOD);
    EXPECT_EQ(f.boundaryPadding, 6u);
    EXPECT_EQ(logText(),
              "    * Parameter : Firm Param After GET WINDOW\n"
              "    | fResolution(x,y) = 300, 300\n"
              "    | fArea(x,y,w,h) = 120, 0, 10200, 13200\n"
              "    | fCMode = 5, fBitsPerPixel = 24\n"
              "    | fThreshold = 0, fReverseImage = 0, fLampColor = 0, fDraft = 0\n"
              "    | fRotate = 90, fWIA = 0, fBGRemoval = 0, fSegmentation = 0, "
              "fDynamicThreshold = 0\n"
              "    | fGamma(num, size) = 100, 0\n"
              "    * Parameter : Firm Width/Height After GET WINDOW\n"
              "    | [Acquire    ] fWidth =   2552 (fRowbytes =   7656), fHeight =   3304\n"
              "    | [Actual     ] fWidth =   2550 (fRowbytes =   7650), fHeight =   3300\n"
              "    | [PreLinear  ] fWidth =   3300 (fRowbytes =   9900), fHeight =   2550\n"
              "    | [AfterLinear] fWidth =   1650 (fRowbytes =   4950), fHeight =   1275\n");
}

// The Acquire width shown is read back from its row bytes, so padding shows in it.
TEST_F(FirmParamTest, AcquireWidthShownFromItsRowBytes) {
    DeviceModeValues device;
    device.BoundaryType = 1;
    device.Boundary = 3;
    const struct {
        int16_t cMode;
        const char* line;
    } cases[] = {
        {2, "    | [Acquire    ] fWidth =   1004 (fRowbytes =   1004), fHeight =     50\n"},
        {0, "    | [Acquire    ] fWidth =   1024 (fRowbytes =    128), fHeight =     50\n"},
        {5, "    | [Acquire    ] fWidth =   1004 (fRowbytes =   3012), fHeight =     50\n"},
    };
    for (const auto& c : cases) {
        const size_t before = logText().size();
        ASSERT_EQ(firm(window(1001, 50, c.cMode), device).status, STATUS_GOOD);
        EXPECT_NE(logText().find(c.line, before), std::string::npos) << c.cMode;
    }
}

TEST(ColourClass, EveryModeValue) {
    for (int mode = -1; mode <= 64; ++mode) {
        ColourClass expected = ColourClass::None;
        if (mode == 0 || (mode >= 48 && mode <= 50))
            expected = ColourClass::Bitonal;
        if (mode == 2 || (mode >= 32 && mode <= 35))
            expected = ColourClass::Gray;
        if (mode == 5 || (mode >= 16 && mode <= 19))
            expected = ColourClass::Colour;
        EXPECT_EQ(kvarn::scan::colourClassOf(static_cast<int16_t>(mode)), expected) << mode;
    }
}

}  // namespace
