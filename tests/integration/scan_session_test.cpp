// Whole scans through TarskSCANLIB on the simulator: the delivered lines against the device's
// page pushed through models of the chain's stages, what the device was sent, read sizes,
// scan-time faults and the next page after them, the progress of a rotated scan and an
// acquisition thread that cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipm/kit/scale_models.h"
#include "kit/rotation_model.h"
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/sim_model.h"
#include "platform/test_hooks.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kDevice = "\\\\.\\KvarnScanner0";

// By default a 1 x 0.5 inch window across the lower text lines and into the photo of the
// device's page: strokes and gradients.
struct Request {
    int16_t dpi = 300;
    int16_t dpiY = 0;       // 0: dpi
    int32_t xUnits = 1200;  // 1/1200 inch
    int32_t yUnits = 5700;
    int32_t widthUnits = 1200;
    int32_t heightUnits = 600;
    int16_t cMode = 2;
    int16_t gamma = 100;
    int16_t rotate = 0;
    uint32_t jpeg = 0;  // fCompressionXfer
    int16_t reverse = 0;
    uint32_t outWidth = 0;  // fixed output size, both or neither
    uint32_t outHeight = 0;
};

class ScanSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 3);
        m_registry.setString(kDebugKey, "LogDir", m_dir.str());
    }
    void TearDown() override {
        if (m_library)
            m_library->closeDevice(nullptr);
    }
    // Library loaded fresh on a fresh device of `profile`, initialized, capabilities read and
    // reserved.
    void start(const char* profile, bool perLine = false, bool mirovel = false) {
        m_registry.setDword(kDebugKey, "bMirovel", mirovel ? 1 : 0);
        m_registry.setString(kStubKey, "SimProfile", profile);
        ASSERT_TRUE(m_sim->SelectModel(profile));
        m_registry.setDword(kDebugKey, "bReadDataPerLine", perLine ? 1 : 0);
        m_library = std::make_unique<ScanLibrary>();
        ASSERT_TRUE(m_library->loaded());
        ASSERT_TRUE(m_library->openDevice(kDevice, &m_handle));
        ASSERT_EQ(run(kInitializeSCANLIB), STATUS_GOOD);
        ASSERT_EQ(run(kGetScannerModeSCANLIB), STATUS_GOOD);
        ASSERT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
        // Simplex unless a test asks for duplex.
        m_param.both = 0;
        m_param.reverse = 0;
    }
    uint16_t run(short command) { return m_library->run(command, m_param); }

    void setRequest(const Request& r) {
        SCANLIBScanRequest& c = m_param.fScannerCmd;
        c = SCANLIBScanRequest{};
        c.fResolution.x = r.dpi;
        c.fResolution.y = r.dpiY != 0 ? r.dpiY : r.dpi;
        c.fArea.x = r.xUnits;
        c.fArea.y = r.yUnits;
        c.fArea.w = r.widthUnits;
        c.fArea.h = r.heightUnits;
        c.fCMode = r.cMode;
        c.fBitsPerPixel = static_cast<int16_t>(r.cMode == 5 ? 24 : r.cMode == 2 ? 8 : 1);
        c.fThreshold = 128;
        c.fGamma.num = r.gamma;
        c.fRotate = r.rotate;
        c.fCompressionXfer = r.jpeg;
        c.fReverseImage = r.reverse;
        c.fszWorkDir = m_workDir.c_str();
        m_param.fWidth = r.outWidth;
        m_param.fHeight = r.outHeight;
    }
    // kSetToStartSCANLIB to the first data: polls kTransferReadySCANLIB while it answers 245.
    uint16_t startPage(const Request& r) {
        setRequest(r);
        m_sim->ClearRecord();
        return kvarn::test::startPage(*m_library, m_param);
    }
    // The rest of the page, `lines` a call (0: all at once); the status of the last read.
    uint16_t readPage(uint32_t lines, Bytes& image) {
        return kvarn::test::readPage(*m_library, m_param, lines, image);
    }
    uint16_t scan(const Request& r, Bytes& image, uint32_t lines = 64) {
        if (uint16_t s = startPage(r); s != STATUS_GOOD)
            return s;
        return readPage(lines, image);
    }

    KvarnSimScanInfo scanInfo() const {
        KvarnSimScanInfo info{};
        m_sim.entry<PFN_KvarnSim_GetScanInfo>("KvarnSim_GetScanInfo")(&info);
        return info;
    }
    // The device's page before its transfer layout.
    Bytes page() const {
        auto getLine = m_sim.entry<PFN_KvarnSim_GetPageLine>("KvarnSim_GetPageLine");
        const KvarnSimScanInfo info = scanInfo();
        Bytes all(static_cast<size_t>(info.rowBytes) * info.height);
        for (uint32_t y = 0; y < info.height; ++y)
            getLine(y, all.data() + static_cast<size_t>(y) * info.rowBytes, info.rowBytes);
        return all;
    }
    std::vector<uint32_t> readCounts() const {
        std::vector<uint32_t> counts;
        for (const KvarnSimCommand& c : m_sim.commands()) {
            if (c.opcode == 0x49)
                counts.push_back(c.dataLength);
        }
        return counts;
    }
    std::string log() const { return readTextFile(m_dir.file("KvarnLog.txt")); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    ScopedRegistry m_registry;
    TempDir m_dir;
    std::string m_workDir = m_dir.str();
    SimModule m_sim;
    std::unique_ptr<ScanLibrary> m_library;
    HANDLE m_handle = nullptr;
    SCANLIBParam m_param{};
};

// The delivered page equals the expected one, and that one has content: a window on blank paper
// would hide most faults.
::testing::AssertionResult samePage(const Bytes& image, const Bytes& expected) {
    std::vector<bool> seen(256);
    for (uint8_t b : expected)
        seen[b] = true;
    if (std::count(seen.begin(), seen.end(), true) < 8)
        return ::testing::AssertionFailure() << "the expected page is nearly blank";
    if (image.size() != expected.size())
        return ::testing::AssertionFailure() << image.size() << " bytes, not " << expected.size();
    const auto [at, _] = std::mismatch(image.begin(), image.end(), expected.begin());
    if (at != image.end())
        return ::testing::AssertionFailure()
               << "byte " << (at - image.begin()) << " is " << int{*at} << ", not "
               << int{expected[static_cast<size_t>(at - image.begin())]};
    return ::testing::AssertionSuccess();
}

// The gamma of a gray scan: the power curve, inverted for gray without reverse.
Bytes grayGamma(const Bytes& in, int gamma) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        double v = gamma == 100 ? in[i] : std::ceil(std::pow(in[i] / 255.0, 100.0 / gamma) * 255.0);
        out[i] = static_cast<uint8_t>(255 - static_cast<int>(v));
    }
    return out;
}

TEST_F(ScanSessionTest, GrayPageIsTheDevicePageThroughTheGammaForEveryReadSize) {
    start("duplex");
    const Request request;  // 300 dpi gray, 1 x 0.5 inch
    for (int gamma : {100, 220}) {
        for (uint32_t lines : {1u, 3u, 64u, 0u}) {
            Request r = request;
            r.gamma = static_cast<int16_t>(gamma);
            Bytes image;
            ASSERT_EQ(scan(r, image, lines), STATUS_GOOD) << gamma << " " << lines;
            EXPECT_EQ(m_param.fWidth, 300u);
            EXPECT_EQ(m_param.fTotalLines, 150u);
            EXPECT_TRUE(samePage(image, grayGamma(page(), gamma))) << gamma << " " << lines;
            // One block holds the whole page: one READ of it.
            EXPECT_EQ(readCounts(), std::vector<uint32_t>{300u * 150u}) << lines;
            EXPECT_EQ(run(kReadDataSCANLIB), STATUS_INVALIDPARAM);
            EXPECT_TRUE(logHas("fReadDataSCANLIB : Required data is too much."));
        }
    }
}

TEST_F(ScanSessionTest, TheDeviceGetsTheWindowAndTheGammaBlock) {
    start("duplex");
    Bytes image;
    ASSERT_EQ(scan(Request{}, image), STATUS_GOOD);
    const std::vector<KvarnSimCommand> commands = m_sim.commands();
    std::vector<uint32_t> opcodes;
    for (const KvarnSimCommand& c : commands)
        opcodes.push_back(c.opcode);
    const std::vector<uint32_t> expected = {0x45, 0x4D, 0x46, 0x4E, 0x47, 0x4D,
                                            0x48, 0x42, 0x49, 0x4E, 0x42};
    EXPECT_EQ(opcodes, expected);
    const Bytes window = m_sim.commandData(0);
    ASSERT_EQ(window.size(), 58u);
    EXPECT_EQ(window[2] * 256 + window[3], 300);
    EXPECT_EQ(window[4] * 256 + window[5], 300);
    EXPECT_EQ(window[8] * 256 + window[9], 1200);    // left
    EXPECT_EQ(window[12] * 256 + window[13], 5700);  // top
    EXPECT_EQ(window[16] * 256 + window[17], 1200);  // width
    EXPECT_EQ(window[20] * 256 + window[21], 600);   // length
    EXPECT_EQ(window[25], 2);
    const Bytes gamma = m_sim.commandData(4);
    ASSERT_EQ(gamma.size(), 768u);
    for (size_t i = 0; i < gamma.size(); ++i)
        ASSERT_EQ(gamma[i], 255 - (i % 256)) << i;
}

TEST_F(ScanSessionTest, ColourFromAPlaneByPlaneDeviceWithGapAndPaddingIsThePage) {
    start("linegap");
    for (int16_t dpi : {int16_t{150}, int16_t{300}}) {
        Request r;
        r.cMode = 5;
        r.dpi = dpi;
        r.widthUnits = 1204;  // a width whose rows need padding
        Bytes image;
        ASSERT_EQ(scan(r, image, 7), STATUS_GOOD) << dpi;
        const KvarnSimScanInfo info = scanInfo();
        EXPECT_TRUE(info.planes == 1 && info.gapLines > 0 && info.padding > 0) << dpi;
        EXPECT_TRUE(samePage(image, page())) << dpi;
    }
    EXPECT_TRUE(logHas(" ### m_pBoundary ###"));
    EXPECT_TRUE(logHas(" ### m_pLineGap ###"));
    EXPECT_TRUE(logHas(" ### m_pLineToDot ###"));
}

TEST_F(ScanSessionTest, BitonalPagesAreThePage) {
    start("duplex");
    for (int16_t reverse : {int16_t{0}, int16_t{1}}) {
        Request r;
        r.cMode = 0;
        r.reverse = reverse;
        Bytes image;
        ASSERT_EQ(scan(r, image, 3), STATUS_GOOD);
        EXPECT_EQ(m_param.fRowbytes, 300u / 8 + 1);
        EXPECT_TRUE(samePage(image, page())) << reverse;
    }
}

// JPEG transfer: the stream read in compressed blocks and decoded; lossy, so close, not equal.
TEST_F(ScanSessionTest, JpegTransferDecodesToThePage) {
    start("duplex");
    for (int16_t cMode : {int16_t{2}, int16_t{5}}) {
        Request r;
        r.cMode = cMode;
        r.jpeg = 1;
        Bytes image;
        ASSERT_EQ(scan(r, image, 16), STATUS_GOOD) << cMode;
        EXPECT_EQ(scanInfo().jpegLevel, 1u);
        const Bytes expected = cMode == 2 ? grayGamma(page(), 100) : page();
        ASSERT_EQ(image.size(), expected.size());
        double difference = 0;
        for (size_t i = 0; i < image.size(); ++i)
            difference += std::abs(int{image[i]} - int{expected[i]});
        EXPECT_LT(difference / static_cast<double>(image.size()), 6.0) << cMode;
        for (uint32_t count : readCounts())
            EXPECT_EQ(count, 65534u);
    }
}

// A JPEG page of many 65,534-byte blocks: the text and the photo at 300 dpi, gray and
// colour. Every line comes out near the device's (a byte lost or doubled at a block's end
// would spoil every line after it).
TEST_F(ScanSessionTest, AJpegPageOfManyBlocksDecodesToThePageLineByLine) {
    start("duplex");
    for (int16_t cMode : {int16_t{2}, int16_t{5}}) {
        SCOPED_TRACE(cMode);
        Request r;
        r.cMode = cMode;
        r.jpeg = 1;
        r.xUnits = 0;
        r.widthUnits = 10200;
        r.yUnits = 2000;
        r.heightUnits = 7200;
        Bytes image;
        ASSERT_EQ(scan(r, image, 37), STATUS_GOOD);
        const std::vector<uint32_t> reads = readCounts();
        // Blocks of data, then the READ after the page's end that finds none.
        EXPECT_GE(reads.size(), 4u);
        for (uint32_t count : reads)
            EXPECT_EQ(count, 65534u);
        const Bytes expected = cMode == 2 ? grayGamma(page(), 100) : page();
        ASSERT_EQ(image.size(), expected.size());
        const size_t rowBytes = m_param.fRowbytes;
        double worst = 0;
        for (size_t y = 0; y < m_param.fTotalLines; ++y) {
            double difference = 0;
            for (size_t i = y * rowBytes; i < (y + 1) * rowBytes; ++i)
                difference += std::abs(int{image[i]} - int{expected[i]});
            worst = std::max(worst, difference / static_cast<double>(rowBytes));
        }
        EXPECT_LT(worst, 12.0);
    }
}

// The older generation: no GET WINDOW, short blocks.
TEST_F(ScanSessionTest, OlderGenerationReadsShortBlocks) {
    start("legacy", false, true);
    Request r;
    r.heightUnits = 4800;  // 300 x 1200 gray: 360,000 bytes
    Bytes image;
    ASSERT_EQ(scan(r, image, 64), STATUS_GOOD);
    EXPECT_TRUE(samePage(image, page()));
    const std::vector<uint32_t> reads = readCounts();
    ASSERT_EQ(reads.size(), 6u);
    for (size_t i = 0; i + 1 < reads.size(); ++i)
        EXPECT_EQ(reads[i], 65534u);
    EXPECT_EQ(reads.back(), 360000u - 5 * 65534u);
    for (const KvarnSimCommand& c : m_sim.commands())
        EXPECT_NE(c.opcode, 0x46u);
}

// The platform reports a current Windows NT (operating-system code 10) on every build, so block
// mode reads the device in blocks of 327,660 bytes, the last one what remains.
TEST_F(ScanSessionTest, BlockReadsOnOperatingSystemCode10Are327660Bytes) {
    start("duplex");
    Request r;
    r.widthUnits = 2400;
    r.heightUnits = 4800;  // 600 x 1200 gray: 720,000 bytes
    Bytes image;
    ASSERT_EQ(scan(r, image, 64), STATUS_GOOD);
    EXPECT_TRUE(samePage(image, grayGamma(page(), 100)));
    const std::vector<uint32_t> blocks = {327660, 327660, 720000 - 2 * 327660};
    EXPECT_EQ(readCounts(), blocks);
}

TEST_F(ScanSessionTest, BlockAndPerLineReadsCountTheirReads) {
    start("duplex", true);
    Bytes image;
    ASSERT_EQ(scan(Request{}, image, 64), STATUS_GOOD);
    const std::vector<uint32_t> perLine = {64 * 300, 64 * 300, 22 * 300};
    EXPECT_EQ(readCounts(), perLine);
    EXPECT_TRUE(samePage(image, grayGamma(page(), 100)));
}

// 50 dpi asked of a device that scans at 100 at least: the page averaged 2:1.
TEST_F(ScanSessionTest, HalvedPagesAreThePageAveraged) {
    start("duplex");
    for (int16_t cMode : {int16_t{2}, int16_t{5}}) {
        Request r;
        r.cMode = cMode;
        r.dpi = 50;
        r.widthUnits = 2400;
        r.heightUnits = 1200;
        Bytes image;
        ASSERT_EQ(scan(r, image, 3), STATUS_GOOD) << cMode;
        const KvarnSimScanInfo info = scanInfo();
        ASSERT_EQ(info.width, 200u);
        const Bytes device = cMode == 2 ? grayGamma(page(), 100) : page();
        const DWORD bpp = cMode == 5 ? 3 : 1, d = info.width / 2, e = info.height / 2;
        Image in = Image::blank(info.width, info.height, info.rowBytes, info.rowBytes);
        in.bytes = device;
        EXPECT_TRUE(samePage(image, referenceAverage(in, bpp, d, e, d * bpp).bytes)) << cMode;
    }
}

// The device scans at 100 to 600 dpi: requests beyond make the chain scale.
TEST_F(ScanSessionTest, ScalersAreChosenByTheRatiosAndGiveTheCallersSize) {
    start("duplex");
    struct Case {
        int16_t cMode, dpiX, dpiY;
        const char* scaler;
    };
    // 2 x 1 inch; the device's window is 200 x 100 pixels at 100 dpi.
    const Case cases[] = {
        {2, 50, 50, " ### m_pScaling - IIpmAverageGray ###"},
        {2, 40, 40, " ### m_pScaling2 - IIpmAverageGray ###"},
        {5, 40, 40, " ### m_pScaling2 - IIpmAverageColor ###"},
        {2, 20, 20, " ### m_pScaling - IIpmBiLinearGray ###"},
        {2, 1200, 50, " ### m_pScaling - IIpmAveLinearGray ###"},
        {5, 1200, 1200, " ### m_pScaling - IIpmBiLinearColor ###"},
        {0, 50, 50, " ### m_pScaling - IIpmLinearMono ###"},
    };
    for (const Case& c : cases) {
        const size_t logged = log().size();
        Request r;
        r.cMode = c.cMode;
        r.dpi = c.dpiX;
        r.dpiY = c.dpiY;
        r.widthUnits = 2400;
        r.heightUnits = 1200;
        Bytes image;
        ASSERT_EQ(scan(r, image, 5), STATUS_GOOD) << c.scaler;
        const uint32_t w = 2u * static_cast<uint32_t>(c.dpiX);
        EXPECT_EQ(m_param.fTotalLines, static_cast<uint32_t>(c.dpiY)) << c.scaler;
        EXPECT_EQ(m_param.fRowbytes, c.cMode == 5 ? 3 * w : c.cMode == 2 ? w : (w + 7) / 8);
        EXPECT_NE(log().find(c.scaler, logged), std::string::npos) << c.scaler;
    }
}

TEST_F(ScanSessionTest, RotatedPagesAreTheDevicePageTurned) {
    start("duplex");
    for (int16_t angle : {int16_t{90}, int16_t{180}, int16_t{270}}) {
        Request r;
        r.rotate = angle;
        Bytes image;
        ASSERT_EQ(scan(r, image, 3), STATUS_GOOD) << angle;
        EXPECT_EQ(m_param.fProgress, 100) << angle;
        EXPECT_TRUE(samePage(image, rotatedImage(grayGamma(page(), 100), 300, 150, 1, angle)))
            << angle;
    }
}

// A slow device read a line at a time: each poll while the thread stores the page reports the
// share of lines stored so far, rising, within 0..100, and the page is complete once ready.
TEST_F(ScanSessionTest, PollingARotatedScanShowsItsProgressRise) {
    m_registry.setDword(kStubKey, "SimReadDelay", 4);
    start("duplex", true);
    Request r;
    r.rotate = 90;
    r.heightUnits = 800;  // 200 lines
    setRequest(r);
    ASSERT_EQ(run(kSetToStartSCANLIB), STATUS_GOOD);
    ASSERT_EQ(run(kShadingWaitSCANLIB), STATUS_GOOD);
    std::vector<int16_t> polled;
    uint16_t ready = STATUS_TRANSFERNOTREADY;
    while (ready == STATUS_TRANSFERNOTREADY && polled.size() < 3000) {
        ready = run(kTransferReadySCANLIB);
        if (ready == STATUS_TRANSFERNOTREADY)
            polled.push_back(m_param.fProgress);
    }
    ASSERT_EQ(ready, STATUS_GOOD);
    EXPECT_EQ(m_param.fProgress, 100);
    ASSERT_GE(polled.size(), 3u);
    EXPECT_TRUE(std::is_sorted(polled.begin(), polled.end()));
    EXPECT_GE(polled.front(), 0);
    EXPECT_LE(polled.back(), 100);
    EXPECT_TRUE(
        std::any_of(polled.begin(), polled.end(), [](int16_t p) { return p > 0 && p < 100; }));
    // Each poll that found the thread running logged what it saw.
    const std::string text = log(), marker = "    fTransferReadySCANLIB() -- Progress = ";
    std::vector<int16_t> logged;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        logged.push_back(static_cast<int16_t>(std::stoi(text.substr(at + marker.size()))));
    EXPECT_EQ(logged, polled);
    Bytes image;
    ASSERT_EQ(readPage(7, image), STATUS_GOOD);
    EXPECT_TRUE(samePage(image, rotatedImage(grayGamma(page(), 100), 300, 200, 1, 90)));
}

TEST_F(ScanSessionTest, DuplexBackSidesAreTurnedBy180) {
    start("duplex");
    m_param.both = 1;
    m_param.reverse = 1;
    ASSERT_EQ(run(kSetScannerADFSCANLIB), STATUS_GOOD);
    for (int pageIndex = 0; pageIndex < 4; ++pageIndex) {
        Bytes image;
        ASSERT_EQ(scan(Request{}, image), STATUS_GOOD) << pageIndex;
        const Bytes expected = grayGamma(page(), 100);
        EXPECT_TRUE(
            samePage(image, (pageIndex % 2 ? rotatedImage(expected, 300, 150, 1, 180) : expected)))
            << pageIndex;
    }
}

TEST_F(ScanSessionTest, ScanTimeFaultsReportAndTheNextPageScans) {
    start("duplex");
    struct Case {
        const char* name;
        KvarnSimFault fault;
        uint16_t status, key;
        const char* line;
    };
    const Case cases[] = {
        {"check condition", checkCondition(0x49, {{2, 0x03}, {12, 0x3A}}), 2, 3, nullptr},
        {"short read", dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x49, 1000), 2, 4,
         "ReadDataFixedBytes() : Acquired data is not enough."},
        {"port failure", transferFault(KVARN_SIM_FAULT_FAIL, 0x49, KVARN_SIM_PHASE_DATA), 241, 0,
         nullptr},
    };
    // 200 faulted pages, each followed by a good one: the leak checker sees what a page leaves.
    for (int round = 0; round < 67; ++round) {
        for (const Case& c : cases) {
            ASSERT_EQ(startPage(Request{}), STATUS_GOOD) << c.name;
            m_sim.addFault(c.fault);
            Bytes image;
            EXPECT_EQ(readPage(10, image), c.status) << c.name;
            EXPECT_EQ(m_param.senseKey, c.key) << c.name;
            if (c.line) {
                EXPECT_TRUE(logHas(c.line)) << c.name;
            }
            // The chain is gone: a further read fails without the device.
            m_sim->ClearRecord();
            EXPECT_NE(run(kReadDataSCANLIB), STATUS_GOOD);
            EXPECT_TRUE(readCounts().empty());
            m_sim->ClearFaults();
            ASSERT_EQ(scan(Request{}, image), STATUS_GOOD) << c.name;
            EXPECT_TRUE(samePage(image, grayGamma(page(), 100))) << c.name;
        }
    }
}

TEST_F(ScanSessionTest, RequestsPastTheLastLineAreRefusedBeforeTheChain) {
    start("duplex");
    ASSERT_EQ(startPage(Request{}), STATUS_GOOD);
    // 150 lines read 4 a call: the 38th asks for 4 where 2 remain.
    m_param.fTransferSize = 4 * m_param.fRowbytes;
    Bytes buffer(m_param.fTransferSize);
    m_param.fDataBuffer = buffer.data();
    for (int call = 0; call < 37; ++call)
        ASSERT_EQ(run(kReadDataSCANLIB), STATUS_GOOD) << call;
    EXPECT_EQ(run(kReadDataSCANLIB), STATUS_INVALIDPARAM);
    EXPECT_TRUE(logHas("fReadDataSCANLIB : Required data is too much."));
    EXPECT_FALSE(logHas("Required line is too much."));
    // A transfer size below a row asks for no line.
    ASSERT_EQ(startPage(Request{}), STATUS_GOOD);
    m_param.fTransferSize = m_param.fRowbytes - 1;
    EXPECT_EQ(run(kReadDataSCANLIB), STATUS_INVALIDPARAM);
}

// A page misused or its files broken: each is refused with its status and error line, and the
// next page scans. Reads without a buffer, a transfer size or rows wide enough for the chain's
// lines; a rotated page whose work folder does not exist, or whose work file is cut short
// before the turned lines are read.
TEST_F(ScanSessionTest, PagesMisusedOrWithBrokenFilesAreRefusedAndTheNextScans) {
    start("duplex");
    struct Case {
        const char* name;
        int16_t rotate;
        std::function<void(SCANLIBParam&)> before;  // after the page's start, before a read
        uint16_t status;                            // of the start or of the read
        const char* line;
    };
    Bytes buffer(1 << 20);
    const std::string missing = m_dir.str() + "/no-such-folder";
    const Case cases[] = {
        {"no buffer", 0, [](SCANLIBParam& p) { p.fDataBuffer = nullptr; }, STATUS_INVALIDPARAM,
         "fReadDataSCANLIB : STATUS_INVALIDPARAM"},
        {"no transfer size", 0, [](SCANLIBParam& p) { p.fTransferSize = 0; }, STATUS_INVALIDPARAM,
         "fReadDataSCANLIB : STATUS_INVALIDPARAM"},
        {"rows narrower than the lines", 0,
         [](SCANLIBParam& p) {
             p.fRowbytes -= 1;
             p.fTransferSize = 3 * p.fRowbytes;
         },
         STATUS_INVALIDPARAM, "do not fit rows of"},
        {"work folder missing", 90, nullptr, STATUS_CREATEFILEERROR,
         "fAcquireThread : STATUS_CREATEFILEERROR"},
        {"work file cut short", 90,
         [this](SCANLIBParam&) { std::filesystem::resize_file(m_dir.path() / "Scan.raw", 1000); },
         STATUS_CREATEFILEERROR, "IPMErrorCheck() - HFILE_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t logged = log().size();
        Request r;
        r.rotate = c.rotate;
        m_workDir = c.before ? m_dir.str() : missing;
        uint16_t status = startPage(r);
        if (c.before && status == STATUS_GOOD) {
            m_param.fDataBuffer = buffer.data();
            m_param.fTransferSize = 3 * m_param.fRowbytes;
            c.before(m_param);
            status = run(kReadDataSCANLIB);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_NE(log().find(c.line, logged), std::string::npos);
        m_workDir = m_dir.str();
        Bytes image;
        ASSERT_EQ(scan(r, image), STATUS_GOOD);
        EXPECT_TRUE(samePage(image, rotatedImage(grayGamma(page(), 100), 300, 150, 1, c.rotate)));
    }
}

TEST_F(ScanSessionTest, AWorkDirectoryTooLongForItsBufferIsRefused) {
    start("duplex");
    m_workDir = m_dir.str() + "\\" + std::string(250, 'd');
    Bytes image;
    EXPECT_EQ(scan(Request{}, image), STATUS_INVALIDPARAM);
    EXPECT_TRUE(logHas("fszWorkDir is too long."));
    m_workDir = m_dir.str();
    ASSERT_EQ(scan(Request{}, image), STATUS_GOOD);
}

// The raw-data file's folder is read at every scan start; one too long for the path is refused.
TEST_F(ScanSessionTest, ALogFolderTooLongForTheRawDataPathIsRefused) {
    start("duplex");
    m_registry.setString(kDebugKey, "LogDir", m_dir.str() + "\\" + std::string(245, 'l'));
    Bytes image;
    EXPECT_EQ(scan(Request{}, image), STATUS_INVALIDPARAM);
    m_registry.setString(kDebugKey, "LogDir", m_dir.str());
    ASSERT_EQ(scan(Request{}, image), STATUS_GOOD);
    EXPECT_TRUE(logHas("Raw data file path is too long."));
}

// Release and reset during a rotated scan of a slow device end the thread; the next page scans.
TEST_F(ScanSessionTest, ReleaseOrResetDuringARotatedScanStopsItAndTheNextPageScans) {
    m_registry.setDword(kStubKey, "SimReadDelay", 5);
    start("duplex", true);
    for (short stop : {kScannerReleaseSCANLIB, kScannerResetSCANLIB}) {
        Request r;
        r.rotate = 90;
        setRequest(r);
        ASSERT_EQ(run(kSetToStartSCANLIB), STATUS_GOOD);
        ASSERT_EQ(run(kShadingWaitSCANLIB), STATUS_GOOD);
        EXPECT_EQ(run(kTransferReadySCANLIB), STATUS_TRANSFERNOTREADY);
        EXPECT_LT(m_param.fProgress, 100);
        EXPECT_EQ(run(stop), STATUS_GOOD);
        EXPECT_TRUE(logHas("***** Cancel *****"));
        if (stop == kScannerReleaseSCANLIB) {
            ASSERT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
        }
    }
    m_registry.setDword(kStubKey, "SimReadDelay", 0);
    Request r;
    r.rotate = 90;
    Bytes image;
    ASSERT_EQ(scan(r, image), STATUS_GOOD);
    EXPECT_TRUE(samePage(image, rotatedImage(grayGamma(page(), 100), 300, 150, 1, 90)));
}

// A rotated page whose acquisition thread cannot be made fails with 240 and reports no data;
// the next page scans.
TEST_F(ScanSessionTest, AnAcquisitionThreadThatCannotBeMadeFailsThePageAndTheNextScans) {
    start("duplex");
    Request r;
    r.rotate = 90;
    Bytes image;
    ASSERT_EQ(scan(r, image), STATUS_GOOD);  // leaves its work file behind
    setRequest(r);
    ASSERT_EQ(run(kSetToStartSCANLIB), STATUS_GOOD);
    {
        plat::testing::NoNewThreads noThreads;
        EXPECT_EQ(run(kShadingWaitSCANLIB), STATUS_MEMORYERROR);
    }
    EXPECT_TRUE(logHas("    LowerTarskSCANLIB() --> ***** Error ***** STATUS_MEMORYERROR(240)"));
    // No thread stored this page: the last page's work file is not served as this one.
    EXPECT_EQ(run(kTransferReadySCANLIB), STATUS_INVALIDPARAM);
    ASSERT_EQ(scan(r, image), STATUS_GOOD);
    EXPECT_TRUE(samePage(image, rotatedImage(grayGamma(page(), 100), 300, 150, 1, 90)));
}

// Unloading the library while a rotated scan runs: the thread keeps the library loaded until it
// has left it.
TEST_F(ScanSessionTest, UnloadDuringARotatedScanNeitherHangsNorCrashes) {
    m_registry.setDword(kStubKey, "SimReadDelay", 2);
    start("duplex", true);
    Request r;
    r.rotate = 90;
    setRequest(r);
    ASSERT_EQ(run(kSetToStartSCANLIB), STATUS_GOOD);
    ASSERT_EQ(run(kShadingWaitSCANLIB), STATUS_GOOD);
    m_library->closeDevice(nullptr);
    const std::string path = binaryFolder() + "\\KvarnScan.dll";
    m_library.reset();
    // The thread lets the library go once it has left it: then the library is unloaded.
    HMODULE module = nullptr;
    int waits = 0;
    while (plat::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(),
                                    &module) &&
           waits++ < 1000) {
        plat::Sleep(10);
    }
    EXPECT_LT(waits, 1000);
#ifndef _WIN32
    // The thread marks itself ended in the handle table just after the unload; taking the
    // table's lock after that orders the unload before the simulator's (ThreadSanitizer cannot
    // see the dynamic loader's own lock).
    plat::Sleep(100);
    plat::CloseHandle(plat::CreateEventA(nullptr, TRUE, FALSE, nullptr));
#endif
}

}  // namespace
}  // namespace kvarn::test
