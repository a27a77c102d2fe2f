// The scanner object itself against the simulator: what no command code reaches (the
// measurement-unit page), the device-side values the capability block leaves in the object, and
// busy retries on a clock the test controls.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/scan_device.h"
#include "device/fake_device_time.h"
#include "diag/log.h"
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/sim_model.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

// Works on the scanner object directly, through a subclass that gives access to the mode values
// kept in its session and to its parameter block pointer. The fixture's start configures the log,
// picks a profile, hands the object a fake clock, opens the device and runs Initialize. Commands
// then go in through LowerTarskSCANLIB, and results are read from the block, the object and the
// simulator's record.
class TestScanDevice : public CScanDevice {
  public:
    const scan::DeviceModeValues& modeValues() const { return m_session.modeValues(); }
    void useBlock(SCANLIBParam* param) { m_pParam = param; }
};

class ScanDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
    }
    void TearDown() override {
        if (m_device)
            m_device->fCloseDevice(nullptr);
        // The log is shared by the whole process, so its settings would otherwise carry over into
        // the next test.
        libraryLog().reset();
    }
    void start(const char* profile, bool mirovel = false) {
        // Written before the log is configured and the object created, so either one finds the
        // value meant for this case.
        m_registry.setDword(kDebugKey, "bMirovel", mirovel ? 1 : 0);
        libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");
        ASSERT_TRUE(m_sim->SelectModel(profile));
        m_device = std::make_unique<TestScanDevice>();
        m_device->setDeviceTime(&m_time);
        HANDLE handle = nullptr;
        ASSERT_TRUE(m_device->fOpenDevice("\\\\.\\KvarnScanner0", &handle));
        run(kInitializeSCANLIB);
        m_sim->ClearRecord();
    }
    uint16_t run(short command) {
        m_device->LowerTarskSCANLIB(command, &m_param);
        return m_param.status;
    }

    ScopedEnv m_systemDir{"KVARN_SYSTEM_DIR", KVARN_BIN_DIR};
    ScopedRegistry m_registry;
    SimModule m_sim;
    // Declared before m_device, so the clock outlives the object that was given its address.
    FakeDeviceTime m_time;
    std::unique_ptr<TestScanDevice> m_device;
    SCANLIBParam m_param{};
};

TEST_F(ScanDeviceTest, MeasurementUnitPage) {
    start("duplex");
    m_param.MeasuementUnit = 300;
    // fSetMeasurementUnitSCANLIB takes no argument and is called here without LowerTarskSCANLIB,
    // so the block is set by hand.
    m_device->useBlock(&m_param);
    m_device->fSetMeasurementUnitSCANLIB();
    EXPECT_EQ(m_param.status, STATUS_GOOD);
    // The caller's 300 is replaced: the block comes back with 1200, and the page carries it high
    // byte first as 0x04, 0xB0, which is 4 * 256 + 176.
    EXPECT_EQ(m_param.MeasuementUnit, 1200);
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x44, 0x4D}));
    EXPECT_EQ(m_sim.commandData(0),
              (std::vector<uint8_t>{0x03, 0x06, 0x00, 0x00, 0x04, 0xB0, 0, 0}));
    KvarnSimDeviceState state{};
    ASSERT_TRUE(m_sim.entry<PFN_KvarnSim_GetDeviceState>("KvarnSim_GetDeviceState")(&state));
    EXPECT_EQ(state.measurementUnit, 1200u);
}

TEST_F(ScanDeviceTest, DeviceSideValuesFromTheCapabilityBlock) {
    struct Case {
        const char* profile;
        bool mirovel;
        scan::DeviceModeValues expected;
    };
    // For flatbed and legacy, GammaType moves from the initial 255 to 0x80, which shows that it is
    // taken from the device; the other two report 0xFF, the same as the initial value.
    const Case cases[] = {
        {"linegap", false, {8, 1, 3, 0xFF, 0x02000000, 1, 0, 2}},
        {"duplex", false, {0, 0, 0, 0xFF, 0x00100000, 1, 1, 1}},
        {"flatbed", false, {0, 0, 0, 0x80, 0x04000000, 0, 0, 1}},
        {"legacy", true, {0, 0, 0, 0x80, 0xFFFFFFFFu, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        start(c.profile, c.mirovel);
        EXPECT_EQ(m_device->modeValues().GammaType, 255);  // until the device says otherwise
        ASSERT_EQ(run(kGetScannerModeSCANLIB), STATUS_GOOD);
        const scan::DeviceModeValues& v = m_device->modeValues();
        const scan::DeviceModeValues& e = c.expected;
        EXPECT_EQ(v.LineGap, e.LineGap);
        EXPECT_EQ(v.BoundaryType, e.BoundaryType);
        EXPECT_EQ(v.Boundary, e.Boundary);
        EXPECT_EQ(v.GammaType, e.GammaType);
        EXPECT_EQ(v.MaxImageSize, e.MaxImageSize);
        EXPECT_EQ(v.RIF, e.RIF);
        EXPECT_EQ(v.Rot, e.Rot);
        EXPECT_EQ(v.windowOption, e.windowOption);
        m_device->fCloseDevice(nullptr);
        // Each case needs a new object: one that kept the last device's values could fail the
        // check for the initial 255.
        m_device.reset();
    }
}

TEST_F(ScanDeviceTest, WarmUpWaitsOutScanningBusyOnly) {
    start("duplex");
    ASSERT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
    m_sim->ClearRecord();
    // Two busy answers of 0x09 give two waits of 1000 and a third 0x42 that succeeds. The fake
    // clock records the waits, so their lengths can be compared exactly.
    m_sim.addFault(statusFault(0x42, 0x09, 2));
    EXPECT_EQ(run(kScannerWarmingUpSCANLIB), STATUS_GOOD);
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x42, 0x42, 0x42}));
    EXPECT_EQ(m_time.sleeps(), (std::vector<DWORD>{1000, 1000}));

    // Other commands wait out both kinds of busy.
    m_sim->ClearRecord();
    // 0x08, which warm-up hands straight back to its caller, is retried here: one busy answer,
    // then a second 0x53 that succeeds.
    m_sim.addFault(statusFault(0x53, 0x08, 1));
    EXPECT_EQ(run(kPrepareToStartSCANLIB), STATUS_GOOD);
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x53, 0x53}));
}

}  // namespace
}  // namespace kvarn::test
