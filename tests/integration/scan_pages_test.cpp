// Pages through TarskSCANLIB on the simulator: scaled pages against the device's page pushed
// through the scalers' reference models for every scaler the chain chooses, the caller's gamma
// tables on the device and in the chain, a stalled READ and a device unplugged during a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ipm/kit/scale_models.h"
#include "kit/rotation_model.h"
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/sim_model.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The pixel format and bytes a pixel of a caller's colour mode.
PixelFormat formatOf(int16_t cMode) {
    return cMode == 5   ? PixelFormat::kColor
           : cMode == 2 ? PixelFormat::kGray
                        : PixelFormat::kBitonal;
}

Image imageOf(const Bytes& bytes, DWORD width, DWORD height, DWORD rowBytes) {
    Image image = Image::blank(width, height, rowBytes, rowBytes);
    std::copy(bytes.begin(), bytes.end(), image.bytes.begin());
    return image;
}

// Gray without reverse leaves the chain's gamma stage inverted (gamma 1.0 here).
Image inverted(Image image) {
    for (BYTE& b : image.bytes)
        b = static_cast<BYTE>(255 - b);
    return image;
}

// The scaled page expected of the device's page `in` at the caller's d x e.
using Model = std::function<Image(const Image& in, DWORD bpp, DWORD d, DWORD e)>;

Image average(const Image& in, DWORD bpp, DWORD d, DWORD e) {
    return referenceAverage(in, bpp, d, e, d * bpp);
}
// Two averages: first to half the device's size plus one, then to the caller's.
Image twoAverages(const Image& in, DWORD bpp, DWORD d, DWORD e) {
    return average(average(in, bpp, in.width / 2 + 1, in.height / 2 + 1), bpp, d, e);
}
Image biLinear(const Image& in, DWORD bpp, DWORD d, DWORD e) {
    return referenceBiLinear(in, bpp, d, e, d * bpp);
}
Image aveLinear(const Image& in, DWORD bpp, DWORD d, DWORD e) {
    return referenceAveLinear(in, bpp, d, e, d * bpp);
}
Image linearMono(const Image& in, DWORD, DWORD d, DWORD e) {
    return referenceLinear(in, PixelFormat::kBitonal, d, e, pixelBytes(PixelFormat::kBitonal, d));
}

struct Case {
    const char* scaler;  // the log line of the last scaler
    int16_t cMode;
    int16_t dpiX, dpiY;         // asked, of a 1 x 0.5 inch window
    uint32_t forced;            // SimResolution (0: the device pulls the request into 100-600)
    uint32_t deviceX, deviceY;  // the resolution the device scans at
    Model model;
    uint32_t lines;  // a read call's lines (0: the page at once)
};

class ScanPagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 3);
        m_registry.setString(kDebugKey, "LogDir", m_dir.str());
        m_registry.setDword(kStubKey, "SimResolution", 0);
    }
    // Library loaded fresh on `model` (a profile, or "scanner": the profile SimProfile names,
    // with the Stub key's capability values), initialized and reserved.
    void start(const char* profile, const char* model = nullptr) {
        m_registry.setString(kStubKey, "SimProfile", profile);
        ASSERT_TRUE(m_sim->SelectModel(model ? model : profile));
        openLibrary();
    }
    void openLibrary() {
        if (m_library)
            m_library->closeDevice(nullptr);
        m_library.reset();
        m_param = SCANLIBParam{};
        m_library = std::make_unique<ScanLibrary>();
        ASSERT_TRUE(m_library->loaded());
        HANDLE handle = nullptr;
        ASSERT_TRUE(m_library->openDevice("\\\\.\\KvarnScanner0", &handle));
        ASSERT_EQ(run(kInitializeSCANLIB), STATUS_GOOD);
        ASSERT_EQ(run(kGetScannerModeSCANLIB), STATUS_GOOD);
        ASSERT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
        m_param.both = 0;
        m_param.reverse = 0;
    }
    void TearDown() override {
        if (m_library)
            m_library->closeDevice(nullptr);
    }
    uint16_t run(short command) { return m_library->run(command, m_param); }

    uint16_t scan(const Case& c, Bytes& image) {
        m_registry.setDword(kStubKey, "SimResolution", c.forced);
        setRequest(c.cMode, c.dpiX, c.dpiY);
        return scanPage(c.lines, image);
    }
    // A 1 x 0.5 inch window across the lower text lines and into the photo: strokes and
    // gradients.
    void setRequest(int16_t cMode, int16_t dpiX, int16_t dpiY, int16_t gamma = 100,
                    void* tables = nullptr) {
        SCANLIBScanRequest& r = m_param.fScannerCmd;
        r = SCANLIBScanRequest{};
        r.fResolution.x = dpiX;
        r.fResolution.y = dpiY;
        r.fArea.x = 1200;
        r.fArea.y = 5700;
        r.fArea.w = 1200;
        r.fArea.h = 600;
        r.fCMode = cMode;
        r.fBitsPerPixel = static_cast<int16_t>(cMode == 5 ? 24 : cMode == 2 ? 8 : 1);
        r.fThreshold = 128;
        r.fGamma.num = gamma;
        r.fGammaData = tables;
        r.fszWorkDir = m_workDir.c_str();
        m_param.fWidth = m_param.fHeight = 0;
    }
    // The page of the request set, `lines` a read call (0: at once).
    uint16_t scanPage(uint32_t lines, Bytes& image) {
        m_sim->ClearRecord();
        if (uint16_t s = startPage(*m_library, m_param); s != STATUS_GOOD)
            return s;
        return readPage(*m_library, m_param, lines, image);
    }

    KvarnSimScanInfo scanInfo() const {
        KvarnSimScanInfo info{};
        m_sim.entry<PFN_KvarnSim_GetScanInfo>("KvarnSim_GetScanInfo")(&info);
        return info;
    }
    // The device's page before its transfer layout.
    Image devicePage() const {
        auto getLine = m_sim.entry<PFN_KvarnSim_GetPageLine>("KvarnSim_GetPageLine");
        const KvarnSimScanInfo info = scanInfo();
        Image page = Image::blank(info.width, info.height, info.rowBytes, info.rowBytes);
        for (uint32_t y = 0; y < info.height; ++y)
            getLine(y, page.line(y), info.rowBytes);
        return page;
    }
    // The same after the chain's gamma 1.0.
    Image devicePage(PixelFormat format) const {
        return format == PixelFormat::kGray ? inverted(devicePage()) : devicePage();
    }
    Bytes sentGamma() const {
        Bytes block(scanInfo().gammaLength);
        m_sim.entry<PFN_KvarnSim_GetGamma>("KvarnSim_GetGamma")(
            block.data(), static_cast<uint32_t>(block.size()));
        return block;
    }
    std::string log() const { return readTextFile(m_dir.file("KvarnLog.txt")); }

    ScopedRegistry m_registry;
    TempDir m_dir;
    std::string m_workDir = m_dir.str();
    SimModule m_sim;
    std::unique_ptr<ScanLibrary> m_library;
    SCANLIBParam m_param{};
};

TEST_F(ScanPagesTest, ScaledPagesAreTheDevicePageThroughTheScalersModel) {
    start("duplex");
    const Case cases[] = {
        {"m_pScaling2 - IIpmAverageGray", 2, 40, 40, 0, 100, 100, twoAverages, 3},
        {"m_pScaling2 - IIpmAverageColor", 5, 100, 100, 300, 300, 300, twoAverages, 64},
        {"m_pScaling - IIpmAverageColor", 5, 150, 150, 200, 200, 200, average, 7},
        {"m_pScaling - IIpmBiLinearGray", 2, 20, 20, 0, 100, 100, biLinear, 1},
        {"m_pScaling - IIpmAveLinearColor", 5, 1200, 50, 0, 600, 100, aveLinear, 0},
        {"m_pScaling - IIpmAveLinearGray", 2, 900, 60, 0, 600, 100, aveLinear, 5},
        {"m_pScaling - IIpmLinearMono", 0, 50, 50, 0, 100, 100, linearMono, 3},
        {"m_pScaling - IIpmLinearMono", 0, 450, 450, 300, 300, 300, linearMono, 64},
        {"m_pScaling - IIpmBiLinearGray", 2, 300, 300, 200, 200, 200, biLinear, 64},
        {"m_pScaling - IIpmBiLinearColor", 5, 1200, 1200, 0, 600, 600, biLinear, 0},
        // One ratio above 4 (6 across) and the other not (2 down) still takes the bilinear.
        {"m_pScaling - IIpmBiLinearGray", 2, 100, 300, 600, 600, 600, biLinear, 5},
        {"m_pScaling - IIpmBiLinearColor", 5, 300, 100, 600, 600, 600, biLinear, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.scaler << " " << c.dpiX << "x" << c.dpiY);
        const size_t logged = log().size();
        Bytes image;
        ASSERT_EQ(scan(c, image), STATUS_GOOD);
        const KvarnSimScanInfo info = scanInfo();
        EXPECT_EQ(info.resolutionX, c.deviceX);
        EXPECT_EQ(info.resolutionY, c.deviceY);
        const DWORD d = static_cast<DWORD>(c.dpiX), e = static_cast<DWORD>(c.dpiY) / 2;
        ASSERT_EQ(m_param.fWidth, d);
        ASSERT_EQ(m_param.fTotalLines, e);
        EXPECT_NE(log().find(std::string(" ### ") + c.scaler + " ###", logged), std::string::npos);
        const PixelFormat format = formatOf(c.cMode);
        const Image expected = c.model(devicePage(format), c.cMode == 5 ? 3 : 1, d, e);
        ASSERT_EQ(m_param.fRowbytes, expected.rowBytes);
        EXPECT_TRUE(imageOf(image, d, e, m_param.fRowbytes).bytes == expected.bytes);
    }
}

// A read that asks more lines than the page has left is refused with 242 before anything is
// written, in every mode, scaled or not, turned or not; the lines that are left then read.
// Above the device's 600 dpi the page is scaled up (lineart through the linear filter, which
// repeats its last line rather than refuse).
TEST_F(ScanPagesTest, AReadPastThePageIsRefusedInEveryModeScaledOrNotTurnedOrNot) {
    start("duplex");
    for (int16_t cMode : {int16_t{0}, int16_t{2}, int16_t{5}}) {
        for (int16_t dpi : {int16_t{300}, int16_t{1200}}) {
            for (int16_t rotate : {int16_t{0}, int16_t{90}}) {
                SCOPED_TRACE(::testing::Message()
                             << "mode " << cMode << " " << dpi << " dpi, turned " << rotate);
                setRequest(cMode, dpi, dpi);
                m_param.fScannerCmd.fRotate = rotate;
                ASSERT_EQ(startPage(*m_library, m_param), STATUS_GOOD);
                const DWORD rowBytes = m_param.fRowbytes, total = m_param.fTotalLines;
                Bytes image(size_t{rowBytes} * (total + 3), 0xA5);
                m_param.fDataBuffer = image.data();
                m_param.fTransferSize = (total - 2) * rowBytes;
                ASSERT_EQ(run(kReadDataSCANLIB), STATUS_GOOD);
                m_param.fDataBuffer = image.data() + size_t{rowBytes} * (total - 2);
                m_param.fTransferSize = 5 * rowBytes;
                EXPECT_EQ(run(kReadDataSCANLIB), STATUS_INVALIDPARAM);
                EXPECT_EQ(m_param.fActualTransferCount, total - 2);
                EXPECT_TRUE(std::all_of(image.begin() + rowBytes * (total - 2), image.end(),
                                        [](uint8_t b) { return b == 0xA5; }));
                m_param.fTransferSize = 2 * rowBytes;
                EXPECT_EQ(run(kReadDataSCANLIB), STATUS_GOOD);
                EXPECT_EQ(m_param.fActualTransferCount, total);
            }
        }
    }
}

// Duplex sheets fed for reverse reading at every asked turn: the front is the device's page
// turned as asked, the back (sent turned by the device) turned 180 degrees more, past 360 too
// (fronts at 180 and 270 give backs at 0 and 90). Every side then stands upright before the
// asked turn: the page number at the top left, the back side's gray block at the top right.
TEST_F(ScanPagesTest, DuplexBackSidesStandUprightAtEveryTurn) {
    constexpr DWORD kWidth = 850, kHeight = 200;  // 8.5 x 2 inch at 100 dpi, the number band
    struct Rgb {
        uint8_t r, g, b;
        bool operator==(const Rgb&) const = default;
    };
    for (int16_t rotate : {int16_t{0}, int16_t{90}, int16_t{180}, int16_t{270}}) {
        // A fresh device: its first sheet carries pages 1 and 2.
        start("duplex");
        m_param.both = 1;
        m_param.reverse = 1;
        ASSERT_EQ(run(kSetScannerADFSCANLIB), STATUS_GOOD);
        for (bool back : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "turned " << rotate << (back ? " back" : " front"));
            setRequest(5, 100, 100);
            SCANLIBScanRequest& r = m_param.fScannerCmd;
            r.fArea = {0, 0, 10200, 2400};
            r.fRotate = rotate;
            Bytes image;
            ASSERT_EQ(scanPage(7, image), STATUS_GOOD);
            const int turn = (rotate + (back ? 180 : 0)) % 360;
            const Image device = devicePage();
            ASSERT_EQ(device.width, kWidth);
            ASSERT_EQ(device.height, kHeight);
            EXPECT_TRUE(image == rotatedImage(device.bytes, kWidth, kHeight, 3, turn));
            // Undo the asked turn: the side as it lies on the desk.
            const Bytes upright =
                rotatedImage(image, rotate % 180 ? kHeight : kWidth,
                             rotate % 180 ? kWidth : kHeight, 3, (360 - rotate) % 360);
            auto at = [&](DWORD x, DWORD y) {
                const uint8_t* p = &upright[(size_t{y} * kWidth + x) * 3];
                return Rgb{p[0], p[1], p[2]};
            };
            // The top stroke of the first digit (1 on the front, 2 on its back), and the back's
            // gray block beside the number.
            EXPECT_EQ(at(75, 52), back ? (Rgb{0, 0, 120}) : (Rgb{255, 255, 255}));
            EXPECT_EQ(at(95, 52), back ? (Rgb{0, 0, 120}) : (Rgb{0, 0, 0}));
            EXPECT_EQ(at(750, 100), back ? (Rgb{96, 96, 96}) : (Rgb{255, 255, 255}));
            EXPECT_EQ(at(75, 147), back ? (Rgb{246, 244, 238}) : (Rgb{255, 255, 255}));
        }
    }
}

// The caller's 256-entry tables as the device takes them: each entry over four when its tables
// have 1,024 entries, stepping towards the next; inverted for gray without reverse.
Bytes deviceTables(const Bytes& caller, DWORD entries, bool invert) {
    Bytes block;
    for (size_t t = 0; t < 3; ++t) {
        for (DWORD i = 0; i < entries; ++i) {
            const size_t j = entries == 256 ? i : i / 4, l = entries == 256 ? 0 : i % 4;
            const unsigned from = caller[t * 256 + j],
                           to = caller[t * 256 + std::min<size_t>(j + 1, 255)];
            block.push_back(static_cast<uint8_t>(((4 - l) * from + l * to) >> 2));
        }
    }
    if (invert) {
        for (uint8_t& b : block)
            b = static_cast<uint8_t>(255 - b);
    }
    return block;
}

// gamma 0 with the caller's three tables: the device gets them in its table length and applies
// them, or (gamma type 255) the chain looks every sample up in them.
TEST_F(ScanPagesTest, CallersGammaTablesReachTheDeviceOrTheChain) {
    std::mt19937 rng(13);
    Bytes tables(768);
    for (uint8_t& b : tables)
        b = static_cast<uint8_t>(rng());
    struct GammaCase {
        const char* profile;
        int gammaType;  // SimGammaType, -1: the profile's
        DWORD entries;  // of a device table
        bool deviceApplies;
    };
    const GammaCase cases[] = {
        {"duplex", -1, 256, false},
        {"flatbed", -1, 256, true},
        {"flatbed", 0, 1024, true},
    };
    for (const GammaCase& g : cases) {
        if (g.gammaType >= 0)
            m_registry.setDword(kStubKey, "SimGammaType", static_cast<uint32_t>(g.gammaType));
        start(g.profile, g.gammaType >= 0 ? "scanner" : nullptr);
        for (int16_t cMode : {int16_t{2}, int16_t{5}}) {
            SCOPED_TRACE(::testing::Message() << g.profile << " " << g.gammaType << " " << cMode);
            setRequest(cMode, 150, 150, 0, tables.data());
            Bytes image;
            ASSERT_EQ(scanPage(7, image), STATUS_GOOD);
            const Bytes sent = deviceTables(tables, g.entries, cMode == 2);
            EXPECT_TRUE(sentGamma() == sent);
            Bytes expected = devicePage().bytes;
            if (!g.deviceApplies) {
                for (size_t i = 0; i < expected.size(); ++i)
                    expected[i] = sent[(cMode == 5 ? i % 3 : 0) * 256 + expected[i]];
            }
            EXPECT_TRUE(image == expected);
        }
    }
}

// The device unplugged during a page: the read fails as a port failure and the page's chain is
// gone; plugged in again and opened anew, the next page is the device's page.
TEST_F(ScanPagesTest, ADeviceGoneDuringAPageFailsItAndTheReopenedDeviceScans) {
    start("duplex");
    setRequest(2, 300, 300);
    KvarnSimFault gone{};
    gone.kind = KVARN_SIM_FAULT_GONE;
    gone.opcode = 0x49;
    m_sim->AddFault(&gone);
    Bytes image;
    EXPECT_EQ(scanPage(10, image), STATUS_IOERROR);
    EXPECT_EQ(m_param.senseKey, 0);
    EXPECT_NE(run(kReadDataSCANLIB), STATUS_GOOD);
    m_sim->Reset();
    start("duplex");
    setRequest(2, 300, 300);
    ASSERT_EQ(scanPage(10, image), STATUS_GOOD);
    EXPECT_TRUE(image == devicePage(PixelFormat::kGray).bytes);
}

// A READ whose data never comes: the port gives up at its 60 s limit with nothing read, the
// page fails as a short read, and the next page scans.
TEST_F(ScanPagesTest, AStalledReadEndsAtTheTimeLimitAndTheNextPageScans) {
    start("duplex");
    setRequest(2, 300, 300);
    KvarnSimFault stall{};
    stall.kind = KVARN_SIM_FAULT_STALL;
    stall.opcode = 0x49;
    stall.phase = KVARN_SIM_PHASE_DATA;
    stall.times = 1;
    m_sim->AddFault(&stall);
    Bytes image;
    EXPECT_EQ(scanPage(10, image), STATUS_CHECKCONDITION);
    EXPECT_EQ(m_param.senseKey, 4);
    const std::string text = log();
    EXPECT_NE(text.find("        *** ReadFile() : Timeout. "), std::string::npos);
    EXPECT_NE(text.find("ReadDataFixedBytes() : Acquired data is not enough."), std::string::npos);
    ASSERT_EQ(scanPage(10, image), STATUS_GOOD);
    EXPECT_TRUE(image == devicePage(PixelFormat::kGray).bytes);
}

}  // namespace
}  // namespace kvarn::test
