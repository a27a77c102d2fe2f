// The device image source and the chain's build, inside the library, on the simulator's "zero"
// device (good status, zeroed data) shaped by faults, on a clock the test controls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/fake_device_time.h"
#include "device/scanner.h"
#include "diag/log.h"
#include "kit/test_env.h"
#include "scan/gamma_block.h"
#include "scan/image_processing.h"
#include "scan/image_source.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

using scan::CImageSource;

class ImageSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 3);
        m_registry.setString(kDebugKey, "LogDir", m_dir.str());
    }
    void TearDown() override {
        m_scanner.Scanner_Close();
        libraryLog().reset();
    }
    void open(bool perLine = false) {
        m_registry.setDword(kDebugKey, "bReadDataPerLine", perLine ? 1 : 0);
        libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");
        ASSERT_TRUE(m_sim->SelectModel("zero"));
        m_scanner.setDeviceTime(&m_time);
        HANDLE handle = nullptr;
        ASSERT_TRUE(m_scanner.Scanner_Open("\\\\.\\KvarnScanner0", &handle));
        m_sim->ClearRecord();
    }
    std::vector<uint32_t> reads() const {
        std::vector<uint32_t> counts;
        for (const KvarnSimCommand& c : m_sim.commands()) {
            if (c.opcode == 0x49)
                counts.push_back(c.dataLength);
        }
        return counts;
    }
    std::string log() const { return readTextFile(m_dir.file("KvarnLog.txt")); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    ScopedEnv m_systemDir{"KVARN_SYSTEM_DIR", KVARN_BIN_DIR};
    ScopedRegistry m_registry;
    TempDir m_dir;
    SimModule m_sim;
    FakeDeviceTime m_time;
    CScanner m_scanner;
};

TEST_F(ImageSourceTest, BlockModeReadsTheWholeImageOnceAndRefusesLinesPastTheEnd) {
    open();
    CImageSource source;
    ASSERT_EQ(source.setParameters(&m_scanner, 1000, 100, 1000, 0), S_OK);
    ASSERT_EQ(source.initialize(), S_OK);
    std::vector<BYTE> buffer(10 * 1000);
    DWORD got = 0;
    for (int call = 0; call < 9; ++call) {
        ASSERT_EQ(source.getLinesData(10, buffer.data(), &got), S_OK);
        EXPECT_EQ(got, 10000u);
    }
    for (int call = 0; call < 9; ++call)
        ASSERT_EQ(source.getLinesData(1, buffer.data(), &got), S_OK);
    EXPECT_EQ(reads(), std::vector<uint32_t>{100000u});
    EXPECT_EQ(source.getLinesData(2, buffer.data(), &got), E_FAIL);
    EXPECT_EQ(m_scanner.getStatus(), STATUS_INVALIDPARAM);
    EXPECT_TRUE(logHas("Required line is too much. (m_AlreadyReadHeight + nLine > m_Height)"));
    EXPECT_EQ(source.getLinesData(1, nullptr, &got), E_FAIL);
    EXPECT_TRUE(logHas("CImageSource - getLinesData() : Invalid param."));
}

TEST_F(ImageSourceTest, ByteModeEndsWithTheShortRunAndThenFails) {
    open();
    // A 100,000-byte stream: a full block, then a short one.
    KvarnSimFault shortRead = dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x49, 100000 - 65534);
    shortRead.skip = 1;
    m_sim.addFault(shortRead);
    CImageSource source;
    ASSERT_EQ(source.setParameters(&m_scanner, 100, 100, 300, 1), S_OK);
    EXPECT_EQ(source.blockSize(), CImageSource::kShortBlockBytes);
    ASSERT_EQ(source.initialize(), S_OK);
    std::vector<BYTE> buffer(40000);
    for (DWORD expected : {40000u, 40000u, 20000u}) {
        DWORD got = 40000;
        ASSERT_EQ(source.getLinesData(0, buffer.data(), &got), S_OK);
        EXPECT_EQ(got, expected);
    }
    DWORD got = 40000;
    EXPECT_EQ(source.getLinesData(0, buffer.data(), &got), E_FAIL);
    EXPECT_EQ(m_scanner.getResult().senseKey, 4);
    EXPECT_TRUE(logHas("No more compressed data."));
    EXPECT_TRUE(logHas("CImageSource - GetLinesData() : Acquired data is 0."));
    EXPECT_EQ(reads(), (std::vector<uint32_t>{65534u, 65534u}));
}

// The image source's three CHECK CONDITION lines carry its six blanks, whole lines in the log;
// the port's own stay at four.
TEST_F(ImageSourceTest, ItsCheckConditionLinesCarryTheSourcesIndentation) {
    struct Case {
        const char* line;
        bool perLine;
        DWORD nLine;     // 0: byte mode
        uint32_t bytes;  // of the short READ's data
        uint32_t skip;   // READs before it
    };
    const Case cases[] = {
        {"CImageSource - ReadDataFixedBytes() : Acquired data is not enough.", false, 10, 500, 0},
        {"CImageSource - GetLinesData() : Acquired data is not enough.", true, 10, 500, 0},
        {"CImageSource - GetLinesData() : Acquired data is 0.", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        open(c.perLine);
        KvarnSimFault shortRead = dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x49, c.bytes);
        shortRead.skip = c.skip;
        m_sim.addFault(shortRead);
        CImageSource source;
        ASSERT_EQ(source.setParameters(&m_scanner, 100, 100, 100, c.nLine == 0 ? 1 : 0), S_OK);
        ASSERT_EQ(source.initialize(), S_OK);
        std::vector<BYTE> buffer(65534);
        DWORD got = c.nLine == 0 ? 40000 : 0;
        EXPECT_EQ(source.getLinesData(c.nLine, buffer.data(), &got), E_FAIL);
        EXPECT_TRUE(logHas(
            std::string("\n      ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. ") +
            c.line + "\n"));
        m_sim->ClearFaults();
        m_scanner.Scanner_Close();
        m_scanner.setResultWords(STATUS_GOOD);
    }
    EXPECT_FALSE(
        logHas("\n    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. CImageSource"));
}

TEST_F(ImageSourceTest, PerLineModeReadsEachRequestAndBusyIsRetried) {
    open(true);
    m_sim.addFault(statusFault(0x49, 8, 3));
    CImageSource source;
    ASSERT_EQ(source.setParameters(&m_scanner, 100, 50, 100, 0), S_OK);
    ASSERT_EQ(source.initialize(), S_OK);
    std::vector<BYTE> buffer(700);
    DWORD got = 0;
    ASSERT_EQ(source.getLinesData(7, buffer.data(), &got), S_OK);
    ASSERT_EQ(source.getLinesData(3, buffer.data(), &got), S_OK);
    EXPECT_EQ(m_time.sleeps(), (std::vector<DWORD>{1000, 1000, 1000}));
    EXPECT_EQ(reads(), (std::vector<uint32_t>{700, 700, 700, 700, 300}));
    EXPECT_EQ(m_scanner.requestedTotal(), 1000u);
    EXPECT_EQ(m_scanner.readTotal(), 1000u);
}

// The chain's stages for the device's answer, by factory name, head last.
TEST_F(ImageSourceTest, TheChainHoldsTheStagesTheDeviceDataNeeds) {
    open();
    struct Case {
        const char* name;
        int16_t requestedCMode, acceptedCMode, reverse, rotate;
        uint16_t boundaryType, boundary, lineGap, windowOption;
        int32_t RotateNum;
        scan::SizeSet target;
        const char* stages;
    };
    const Case cases[] = {
        {"bitonal from gray",
         0,
         2,
         0,
         0,
         0,
         0,
         0,
         1,
         0,
         {300, 300, 38},
         "CImageSource > IIpmTableLookupG > IIpmGrayToBitonal > IIpmBitonalReverse"},
        {"bitonal from gray, reverse",
         0,
         2,
         1,
         0,
         0,
         0,
         0,
         1,
         0,
         {300, 300, 38},
         "CImageSource > IIpmTableLookupG > IIpmGrayToBitonal"},
        {"planes with gap and padding",
         5,
         5,
         0,
         0,
         1,
         3,
         8,
         2,
         0,
         {301, 300, 903},
         "CImageSource > IIpmByteHandling > IIpmLineGap > IIpmLineToDot > IIpmTableLookupC"},
        {"two-stage reduction",
         5,
         5,
         0,
         0,
         0,
         0,
         0,
         1,
         0,
         {120, 100, 360},
         "CImageSource > IIpmTableLookupC > IIpmAverageColor > IIpmAverageColor"},
        {"rotated pass 1",
         0,
         2,
         0,
         90,
         0,
         0,
         0,
         1,
         1,
         {150, 300, 19},
         "CImageSource > IIpmTableLookupG"},
    };
    for (const Case& c : cases) {
        SCANLIBScanRequest accepted{};
        accepted.fResolution.x = accepted.fResolution.y = 300;
        accepted.fArea.w = c.target.width == 301 ? 1204 : 1200;
        accepted.fArea.h = 1200;
        accepted.fCMode = c.acceptedCMode;
        accepted.fRotate = c.rotate;
        scan::DeviceModeValues device;
        device.BoundaryType = c.boundaryType;
        device.Boundary = c.boundary;
        device.LineGap = c.lineGap;
        device.windowOption = c.windowOption;
        scan::GammaBlock gamma;
        ASSERT_EQ(gamma.build({100, nullptr, 255, c.requestedCMode, c.reverse}), STATUS_GOOD);
        scan::ChainRequest request;
        request.target = c.target;
        request.request = accepted;
        request.request.fCMode = c.requestedCMode;
        request.request.fReverseImage = c.reverse;
        request.accepted = &accepted;
        request.device = &device;
        request.gamma = &gamma;
        request.workFile = m_dir.file("Scan.raw");
        request.RotateNum = c.RotateNum;
        m_scanner.setResultWords(STATUS_GOOD);
        scan::CImageProcessing chain(m_scanner);
        chain.initialize(request);
        EXPECT_EQ(m_scanner.getStatus(), STATUS_GOOD) << c.name;
        EXPECT_EQ(chain.stageNames(), c.stages) << c.name;
        if (std::string(c.name) == "two-stage reduction") {
            EXPECT_EQ(chain.sizes().intermediate, (scan::SizeSet{151, 151, 453}));
        }
    }
    EXPECT_TRUE(reads().empty());
}

}  // namespace
}  // namespace kvarn::test
