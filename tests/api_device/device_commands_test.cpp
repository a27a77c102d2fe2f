// The device-control and capability commands as a caller drives them: the library loaded fresh,
// the simulator behind its filter mode, its record and faults to see and shape what the device
// does.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/sim_model.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Result = std::vector<int>;  // status, key, code, qualifier

// Sends command codes to the library with one parameter block and compares up to three views of
// the outcome: the status and sense values in the block, the commands and data the simulator
// recorded, and the text log. A test calls start to pick a device profile and create a library,
// may reserve the device, then runs the command in question. The record is cleared after those
// steps, so the opcode lists hold only what the test itself caused. Faults queued in the simulator
// shape the device's answers.
constexpr const char* kDevice = "\\\\.\\KvarnScanner0";

// Members are destroyed in reverse order of declaration: the library goes before the simulator it
// talks to, and the log folder and registry values outlive both. Keep m_library below those three.
class DeviceCommandTest : public ::testing::Test {
  protected:
    // The debug key is filled before start creates a library. bMirovel is left to start because it
    // differs between cases.
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 3);
        m_registry.setString(kDebugKey, "LogDir", m_logDir.str());
    }
    // Tests that loop over cases have already closed the device and reset the pointer, so a null
    // library is normal here.
    void TearDown() override {
        if (m_library)
            m_library->closeDevice(nullptr);
    }
    // A fresh library on a fresh device of `profile`, initialized, with an empty record.
    void start(const char* profile, bool mirovel = false, bool initialize = true) {
        // The profile, the removed log file and bMirovel come before the library is created, so a
        // new library meets the settings of this case and logHas cannot find text left by an
        // earlier one.
        ASSERT_TRUE(m_sim->SelectModel(profile)) << profile;
        std::filesystem::remove(m_logDir.file("KvarnLog.txt"));
        m_registry.setDword(kDebugKey, "bMirovel", mirovel ? 1 : 0);
        m_library = std::make_unique<ScanLibrary>();
        ASSERT_TRUE(m_library->loaded());
        ASSERT_TRUE(m_library->openDevice(kDevice, &m_handle));
        if (initialize) {
            ASSERT_EQ(run(kInitializeSCANLIB), STATUS_GOOD);
        }
        // Whatever opening and Initialize sent is dropped here, so the first recorded command is
        // the first one the test runs.
        m_sim->ClearRecord();
    }
    // Initialize was done by start; the usual steps before choosing a scan source.
    void reserveWithCapabilities() {
        // This command fills m_param with what the device reports, such as type, both and reverse,
        // and the scan-source commands then work from those fields. A test that wants other values
        // changes the block after this helper.
        ASSERT_EQ(run(kGetScannerModeSCANLIB), STATUS_GOOD);
        ASSERT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
        m_sim->ClearRecord();
    }
    // Returns only the status; sense values and other outputs stay in m_param. The same block goes
    // into the next command, so a field set for one call is still there for the following one.
    uint16_t run(short command) { return m_library->run(command, m_param); }
    // Same order as the Result alias: {2, 5, 0x3A, 1} is status 2, key 5, code 0x3A, qualifier 1.
    Result result() const {
        return {m_param.status, m_param.senseKey, m_param.senseCode, m_param.senseQualifier};
    }
    std::string log() const { return readTextFile(m_logDir.file("KvarnLog.txt")); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    KvarnSimDeviceState deviceState() const {
        KvarnSimDeviceState state{};
        auto get = m_sim.entry<PFN_KvarnSim_GetDeviceState>("KvarnSim_GetDeviceState");
        EXPECT_NE(get, nullptr);
        // The ASSERT macros need a void function, so this one uses EXPECT with its own check. If
        // the entry is missing, the caller gets a zeroed state.
        if (get) {
            EXPECT_TRUE(get(&state));
        }
        return state;
    }
    void setFeederPages(uint32_t pages) const {
        auto set = m_sim.entry<PFN_KvarnSim_SetFeederPages>("KvarnSim_SetFeederPages");
        ASSERT_NE(set, nullptr);
        EXPECT_TRUE(set(pages));
    }

    ScopedRegistry m_registry;
    TempDir m_logDir;
    SimModule m_sim;
    std::unique_ptr<ScanLibrary> m_library;
    HANDLE m_handle = INVALID_HANDLE_VALUE;  // the device handle of the last openDevice
    SCANLIBParam m_param{};
};

TEST_F(DeviceCommandTest, DeviceSearchFillsTheIdentity) {
    start("duplex");
    EXPECT_EQ(run(kDeviceSearchSCANLIB), STATUS_GOOD);
    // The field is 28 characters with no terminator, so the length has to be given: 8 for KVARN
    // and its padding, 16 for the product and its padding, 4 for 2.10.
    EXPECT_EQ(std::string(m_param.fDeviceName, sizeof m_param.fDeviceName),
              "KVARN   Duplex D600     2.10");
    EXPECT_EQ(m_param.fDeviceCount, 1);
    EXPECT_EQ(m_param.fDeviceIndex, 0);
    EXPECT_TRUE(logHas("    Device Name = [KVARN   Duplex D600     2.10]\n"));
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x41}));
    EXPECT_EQ(m_sim.commands()[0].dataLength, 36u);
}

TEST_F(DeviceCommandTest, IdentityStaysOnCheckCondition) {
    start("duplex");
    // Recognizable values go in first, so that a write by the failed search would show.
    std::memset(m_param.fDeviceName, 'X', sizeof m_param.fDeviceName);
    m_param.fDeviceCount = 7;
    m_param.fDeviceIndex = 9;
    // The pairs are offset and value in the sense data. Byte 2 is 0x65 but the key comes back as
    // 5, so only its low four bits count; bytes 12 and 13 come back as code and qualifier.
    m_sim.addFault(checkCondition(0x41, {{2, 0x65}, {12, 0x3A}, {13, 0x01}}));
    EXPECT_EQ(run(kDeviceSearchSCANLIB), STATUS_CHECKCONDITION);
    EXPECT_EQ(result(), (Result{2, 5, 0x3A, 1}));
    EXPECT_EQ(std::string(m_param.fDeviceName, sizeof m_param.fDeviceName), std::string(28, 'X'));
    EXPECT_EQ(m_param.fDeviceCount, 7);
    EXPECT_EQ(m_param.fDeviceIndex, 9);
    // 0x4B is the library's own follow-up, fetching the sense data after the check condition.
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x41, 0x4B}));
    // The next search is answered normally.
    EXPECT_EQ(run(kDeviceSearchSCANLIB), STATUS_GOOD);
    EXPECT_EQ(m_param.fDeviceCount, 1);
}

TEST_F(DeviceCommandTest, CapabilitiesOfTheDevice) {
    start("duplex");
    EXPECT_EQ(run(kGetScannerModeSCANLIB), STATUS_GOOD);
    EXPECT_EQ(m_sim.commands().at(0).dataLength, 77u);
    EXPECT_EQ(m_param.MeasuementUnit, 1200);
    EXPECT_EQ(m_param.type, 1);
    EXPECT_EQ(m_param.both, 1);
    EXPECT_EQ(m_param.spfType, 3);
    EXPECT_EQ(m_param.paperStack, 7);
    EXPECT_EQ(m_param.platenVoidTop, 300u);
    EXPECT_EQ(m_param.maxYsizeSPF, 16800u);
    const std::string text = log();
    // The searches below start from this heading, so the capability lines must come after it in
    // the log.
    const size_t header = text.find("    * Mode Sense Parameter\n");
    ASSERT_NE(header, std::string::npos);
    EXPECT_NE(text.find("    >> LineGap = 0, BoundaryType = 0, Boundary = 0, GammaType = 0xFF\n"
                        "    >> MaxImageSize = 1048576\n",
                        header),
              std::string::npos);
    EXPECT_NE(text.find("    >> Bus Speed = 2\n", header), std::string::npos);
}

TEST_F(DeviceCommandTest, OlderGenerationWithItsShortBlock) {
    start("legacy", true);
    EXPECT_EQ(run(kGetScannerModeSCANLIB), STATUS_GOOD);
    // With bMirovel set the library asks for 51 bytes instead of 77, which is as much as this
    // profile answers.
    EXPECT_EQ(m_sim.commands().at(0).dataLength, 51u);
    const uint32_t margins[8] = {m_param.platenVoidTop,  m_param.platenVoidBottom,
                                 m_param.platenVoidLeft, m_param.platenVoidRight,
                                 m_param.spfVoidTop,     m_param.spfVoidBottom,
                                 m_param.spfVoidLeft,    m_param.spfVoidRight};
    EXPECT_EQ(std::vector<uint32_t>(margins, margins + 8),
              (std::vector<uint32_t>{10, 20, 30, 40, 10, 20, 30, 40}));
    EXPECT_EQ(m_param.reverse, 1);
    // The size is logged as a signed number, so 0xFFFFFFFF appears as -1.
    EXPECT_TRUE(
        logHas("    >> LineGap = 0, BoundaryType = 0, Boundary = 0, GammaType = 0x80\n"
               "    >> MaxImageSize = -1\n"));
}

// A failed MODE SENSE changes no capability field.
TEST_F(DeviceCommandTest, FailedModeSenseLeavesTheCapabilities) {
    struct Case {
        const char* name;
        const char* profile;
        KvarnSimFault fault;
        Result expected;
    };
    // Short data ends as key 4 with zero code and qualifier, whether 60 or 51 of the 77 bytes
    // arrive. The check condition keeps the device's own values, while the port failure (241) and
    // the conflict (24) come with none.
    const Case cases[] = {
        {"check condition",
         "duplex",
         checkCondition(0x43, {{2, 0x02}, {12, 0x04}, {13, 0x01}}),
         {2, 2, 4, 1}},
        {"short data", "duplex", dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x43, 60), {2, 4, 0, 0}},
        {"port failure",
         "duplex",
         transferFault(KVARN_SIM_FAULT_FAIL, 0x43, KVARN_SIM_PHASE_DATA),
         {241, 0, 0, 0}},
        {"reservation conflict", "duplex", statusFault(0x43, 0x18, 1), {24, 0, 0, 0}},
        // The older generation answers 51 bytes where 77 were asked for.
        {"older generation without bMirovel", "legacy", {}, {2, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.profile);
        // The last case has an empty fault of kind 0, which is not queued: it fails on the lengths
        // alone.
        if (c.fault.kind != 0)
            m_sim.addFault(c.fault);
        // A known pattern in the whole block makes a changed capability byte visible. The status
        // and sense fields are still overwritten, which result checks.
        std::memset(&m_param, 0x5A, sizeof m_param);
        const SCANLIBParam before = m_param;
        run(kGetScannerModeSCANLIB);
        EXPECT_EQ(result(), c.expected);
        // Compares 0x12a - 0x0a0 = 138 bytes from MeasuementUnit onwards. The two numbers are
        // fixed offsets, so a change to the block's layout must be carried over here.
        EXPECT_EQ(std::memcmp(&m_param.MeasuementUnit, &before.MeasuementUnit, 0x12a - 0x0a0), 0);
        EXPECT_EQ(m_param.BusSpeed, before.BusSpeed);
        // The device answers the next one.
        m_sim->ClearFaults();
        // Clearing the faults lets the first four cases succeed. The last still ends with status
        // 2, since the profile goes on answering 51 bytes to a request for 77.
        EXPECT_EQ(run(kGetScannerModeSCANLIB), c.fault.kind != 0 ? STATUS_GOOD : 2);
        m_library->closeDevice(nullptr);
        // Without this reset, start would create the next library before the assignment destroyed
        // the old one, and the two would overlap.
        m_library.reset();
    }
}

// The scan-source page as the device received it, byte for byte.
TEST_F(DeviceCommandTest, ModeSelectPagesAsSent) {
    struct Case {
        const char* name;
        const char* profile;
        bool mirovel;
        short command;
        int both, reverse;  // -1: as the capability block says
        size_t length;
        uint8_t byte2, byte21, byte22;
        bool feeder, duplex, reverseState;
    };
    // Byte 2 is 0x40 for the feeder, byte 21 is 1 for reverse and byte 22 is 0x80 for duplex. The
    // chosen source comes first: the duplex profile reports both = 1, yet its flatbed page leaves
    // bytes 21 and 22 at zero.
    const Case cases[] = {
        {"flatbed", "duplex", false, kSetScannerReflSCANLIB, -1, -1, 65, 0x00, 0, 0, false, false,
         false},
        {"duplex feeder", "duplex", false, kSetScannerADFSCANLIB, -1, -1, 65, 0x40, 1, 0x80, true,
         true, true},
        {"feeder, one side, caller's choice", "duplex", false, kSetScannerADFSCANLIB, 0, 0, 65,
         0x40, 0, 0, true, false, false},
        {"feeder, only reverse", "duplex", false, kSetScannerADFSCANLIB, 0, 1, 65, 0x40, 1, 0, true,
         false, true},
        {"older generation flatbed", "legacy", true, kSetScannerReflSCANLIB, -1, -1, 39, 0x00, 0, 0,
         false, false, false},
        {"older generation feeder", "legacy", true, kSetScannerADFSCANLIB, -1, -1, 39, 0x40, 1, 0,
         true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.profile, c.mirovel);
        reserveWithCapabilities();
        if (c.both >= 0)
            m_param.both = static_cast<uint16_t>(c.both);
        if (c.reverse >= 0)
            m_param.reverse = static_cast<uint16_t>(c.reverse);
        EXPECT_EQ(run(c.command), STATUS_GOOD);
        EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x44, 0x4D}));
        // Starting from zeros means a stray non-zero byte elsewhere in the page fails the
        // comparison. The 39-byte page opens with the same 0x20, 0x3F as the 65-byte one.
        Bytes expected(c.length, 0);
        expected[0] = 0x20, expected[1] = 0x3F, expected[2] = c.byte2;
        expected[21] = c.byte21, expected[22] = c.byte22;
        EXPECT_EQ(m_sim.commandData(0), expected);
        // The page is also judged by what the device made of it: both = 0 with reverse = 1 must
        // select reverse without duplex.
        const KvarnSimDeviceState state = deviceState();
        EXPECT_EQ(state.feederSelected, c.feeder ? 1u : 0u);
        EXPECT_EQ(state.duplex, c.duplex ? 1u : 0u);
        EXPECT_EQ(state.reverse, c.reverseState ? 1u : 0u);
        m_library->closeDevice(nullptr);
        m_library.reset();
    }
}

// The device refuses a page it cannot take: its STATUS CHECK says why, the library passes it on.
TEST_F(DeviceCommandTest, RefusedPageReportsTheDevicesSense) {
    start("feeder");
    reserveWithCapabilities();
    m_param.both = 1;  // this feeder scans one side only
    EXPECT_EQ(run(kSetScannerADFSCANLIB), STATUS_CHECKCONDITION);
    EXPECT_EQ(result(), (Result{2, 5, 0x26, 0}));
    // The page itself goes out; the refusal shows on 0x4D, the status check after it, and 0x4B
    // then fetches the reason.
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x44, 0x4D, 0x4B}));
    m_param.both = 0;
    // The refusal costs neither the reservation nor the library's state, so a corrected block
    // passes without starting over.
    EXPECT_EQ(run(kSetScannerADFSCANLIB), STATUS_GOOD);
}

TEST_F(DeviceCommandTest, NoFeederSendsNoCommand) {
    struct Case {
        short command;
        const char* line;
    };
    const Case cases[] = {
        {kSetScannerADFSCANLIB,
         "    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. fSetScannerADFSCANLIB : "
         "No ADF\n"},
        {kScannerReadyADFSCANLIB,
         "    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. fScannerReadyADFSCANLIB : "
         "No ADF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        start("flatbed");
        reserveWithCapabilities();
        // If the profile reported a feeder, the rest of the case would prove nothing about a
        // missing one.
        ASSERT_EQ(m_param.type, 0);
        EXPECT_EQ(run(c.command), STATUS_CHECKCONDITION);
        // The library produces this check condition by itself, as the empty opcode list below
        // confirms.
        EXPECT_EQ(result(), (Result{2, 4, 0, 0}));
        EXPECT_TRUE(m_sim.opcodes().empty());
        EXPECT_TRUE(logHas(c.line));
        m_library->closeDevice(nullptr);
        m_library.reset();
    }
}

TEST_F(DeviceCommandTest, EmptyFeederIsNoPaper) {
    struct Case {
        short command;
        uint32_t pages;
        Result expected;
        std::vector<uint32_t> opcodes;
    };
    // Neither list contains 0x4B: with no pages the result is a check condition with key 3 and
    // code 0x3A, yet no sense data is requested from the device.
    const std::vector<uint32_t> select = {0x44, 0x4D};
    const std::vector<uint32_t> ready = {0x42};
    const Case cases[] = {
        {kSetScannerADFSCANLIB, 0, {2, 3, 0x3A, 0}, select},
        {kSetScannerADFSCANLIB, 4, {0, 0, 0, 0}, select},
        {kScannerReadyADFSCANLIB, 0, {2, 3, 0x3A, 0}, ready},
        {kScannerReadyADFSCANLIB, 4, {0, 0, 0, 0}, ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " with " + std::to_string(c.pages) + " pages");
        start("feeder");
        reserveWithCapabilities();
        setFeederPages(c.pages);
        run(c.command);
        EXPECT_EQ(result(), c.expected);
        EXPECT_EQ(m_sim.opcodes(), c.opcodes);
        // Checked in both directions: the line must appear with 0 pages and must be absent with 4.
        EXPECT_EQ(logHas(" : No Paper\n"), c.pages == 0);
        m_library->closeDevice(nullptr);
        m_library.reset();
    }
}

TEST_F(DeviceCommandTest, RefusedReleaseStillReturnsToStateOne) {
    start("duplex");
    ASSERT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
    // The device turns down the first release only. The library has to step back to state 1 all
    // the same, or the caller could not reserve again.
    m_sim.addFault(checkCondition(0x4A, {{2, 0x0B}, {12, 0x47}, {13, 0x00}}));
    EXPECT_EQ(run(kScannerReleaseSCANLIB), STATUS_CHECKCONDITION);
    EXPECT_EQ(result(), (Result{2, 0x0B, 0x47, 0}));
    // Reserve passes only in state 1.
    EXPECT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
    EXPECT_EQ(run(kScannerReleaseSCANLIB), STATUS_GOOD);
    EXPECT_EQ(deviceState().reserved, 0u);
}

// A second openDevice leaves the first handle open (the library keeps one port), so the
// reservation made through it holds against the library's new handle and against any other
// opener, until the first handle is closed.
TEST_F(DeviceCommandTest, ReservationHeldByAnEarlierOpen) {
    start("duplex");
    ASSERT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
    // openDevice overwrites m_handle, so the handle that holds the reservation is saved first.
    const HANDLE first = m_handle;
    ASSERT_TRUE(m_library->openDevice(kDevice, &m_handle));
    ASSERT_NE(m_handle, first);
    m_sim->ClearRecord();

    // The filling shows that warm-up sets the first two entries to 0 even when it ends in a
    // conflict.
    std::memset(m_param.reserved1e0, 0x77, sizeof m_param.reserved1e0);
    EXPECT_EQ(run(kScannerWarmingUpSCANLIB), STATUS_RESERVATIONCONFLICT);
    EXPECT_EQ(result(), (Result{24, 0, 0, 0}));
    EXPECT_EQ(m_param.reserved1e0[0], 0);
    EXPECT_EQ(m_param.reserved1e0[1], 0);
    EXPECT_EQ(run(kPrepareToStartSCANLIB), STATUS_RESERVATIONCONFLICT);
    // No REQUEST SENSE follows a conflict.
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x42, 0x53}));
    EXPECT_TRUE(logHas("STATUS_RESERVATIONCONFLICT(24)"));
    // Identity stays open; the new handle's release is taken and changes nothing.
    EXPECT_EQ(run(kDeviceSearchSCANLIB), STATUS_GOOD);
    EXPECT_EQ(run(kScannerReleaseSCANLIB), STATUS_GOOD);
    EXPECT_EQ(deviceState().reserved, 1u);
    // The release just before put the library back in state 1, so this reserve reaches the device
    // and is refused there.
    EXPECT_EQ(run(kScannerReserveSCANLIB), STATUS_RESERVATIONCONFLICT);

    // An opener of the simulator's own meets the same reservation.
    const HANDLE other = m_sim.createFile();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // 0x18 is 24, the conflict status. The first handle still gets 0x00, because the reservation
    // is its own.
    EXPECT_EQ(m_sim.statusThrough(other, 0x40), 0x18);
    EXPECT_EQ(m_sim.statusThrough(first, 0x42), 0x00);

    // Closing the first handle ends its reservation.
    EXPECT_TRUE(m_sim.closeHandle(first));
    EXPECT_EQ(deviceState().reserved, 0u);
    EXPECT_EQ(run(kScannerReserveSCANLIB), STATUS_GOOD);
    // The library's new handle now holds the reservation, so the outside handle is turned away
    // again, by a different holder.
    EXPECT_EQ(m_sim.statusThrough(other, 0x42), 0x18);
    EXPECT_TRUE(m_sim.closeHandle(other));
}

// A missing buffer is found after the command and status phases; no data moves.
TEST_F(DeviceCommandTest, MissingBuffersAfterTheStatusPhase) {
    struct Case {
        short command;
        uint32_t opcode;
        bool buffer;
        uint32_t size;
    };
    // A null pointer with size 16 and a real pointer with size 0 both count as a missing buffer.
    const Case cases[] = {
        {kSetButtonNameSCANLIB, 0x60, false, 16},
        {kSetButtonNameSCANLIB, 0x60, true, 0},
        {kGetScanSetupSCANLIB, 0x66, false, 16},
        {kGetScanSetupSCANLIB, 0x66, true, 0},
    };
    start("duplex");
    uint8_t buffer[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + (c.buffer ? " size 0" : " no buffer"));
        // One library session serves the four cases, so the record is cleared each round to leave
        // a single command to inspect.
        m_sim->ClearRecord();
        m_param.fButtonNameData = c.buffer ? buffer : nullptr;
        m_param.fButtonNameSize = c.size;
        m_param.fScanSetupData = c.buffer ? buffer : nullptr;
        m_param.fScanSetupSize = c.size;
        EXPECT_EQ(run(c.command), STATUS_INVALIDPARAM);
        EXPECT_EQ(result(), (Result{242, 0, 0, 0}));
        const auto commands = m_sim.commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].opcode, c.opcode);
        // The size is announced to the device even when there is no buffer for it: 16 bytes in the
        // command, status 0, and then no data phase.
        EXPECT_EQ(commands[0].dataLength, c.size);
        EXPECT_EQ(commands[0].status, 0u);
        EXPECT_EQ(commands[0].dataPhase, 0u);
    }
    EXPECT_EQ(m_sim->GetViolationCount(), 0u);
}

TEST_F(DeviceCommandTest, ButtonNameAndScanSetupPassThrough) {
    start("feeder");
    const char name[] = "Scan to e-mail";
    m_param.fButtonNameData = const_cast<char*>(name);
    // sizeof counts the terminator: 14 characters and a zero make 15 bytes, and the device keeps
    // them as sent.
    m_param.fButtonNameSize = sizeof name;
    EXPECT_EQ(run(kSetButtonNameSCANLIB), STATUS_GOOD);
    auto getName = m_sim.entry<PFN_KvarnSim_GetButtonName>("KvarnSim_GetButtonName");
    ASSERT_NE(getName, nullptr);
    char kept[32] = {};
    EXPECT_EQ(getName(kept, sizeof kept), sizeof name);
    EXPECT_STREQ(kept, name);
    EXPECT_EQ(m_sim.commandData(0), Bytes(name, name + sizeof name));

    const std::string setup = "FEEDER-SETUP:300DPI;MONO";
    std::vector<char> buffer(setup.size());
    m_param.fScanSetupData = buffer.data();
    m_param.fScanSetupSize = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(run(kGetScanSetupSCANLIB), STATUS_GOOD);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), setup);
    // Asking for more than the device has is short data.
    buffer.resize(setup.size() + 8);
    // resize may move the storage, so the pointer must be set again. The request is now for 24 + 8
    // = 32 bytes while the device has 24.
    m_param.fScanSetupData = buffer.data();
    m_param.fScanSetupSize = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(run(kGetScanSetupSCANLIB), STATUS_CHECKCONDITION);
    EXPECT_EQ(result(), (Result{2, 4, 0, 0}));
}

TEST_F(DeviceCommandTest, ProfileNameInStateZero) {
    start("duplex", false, false);
    char name[29];
    // The name is 28 characters plus a terminator. The # filling proves that the terminator is
    // written, and the explicit length 29 below keeps it in the comparison.
    std::memset(name, '#', sizeof name);
    m_param.fICCProfileName = name;
    EXPECT_EQ(run(kGetICCProfileSCANLIB), STATUS_GOOD);
    EXPECT_EQ(std::string(name, sizeof name), std::string("sRGB Color Space Profile.icm\0", 29));
    m_param.fICCProfileName = nullptr;
    EXPECT_EQ(run(kGetICCProfileSCANLIB), STATUS_INVALIDPARAM);
    // Both calls, the good one and the refused one, were answered without the device.
    EXPECT_TRUE(m_sim.opcodes().empty());
    // Still in state 0.
    EXPECT_EQ(run(kInitializeSCANLIB), STATUS_GOOD);
}

TEST_F(DeviceCommandTest, ResetWakeUpAndWarmUp) {
    start("duplex");
    reserveWithCapabilities();
    ASSERT_EQ(run(kSetScannerADFSCANLIB), STATUS_GOOD);
    EXPECT_EQ(run(kPrepareToStartSCANLIB), STATUS_GOOD);
    EXPECT_EQ(run(kScannerResetSCANLIB), STATUS_GOOD);
    EXPECT_EQ(run(kScannerWarmingUpSCANLIB), STATUS_GOOD);
    // In order: the feeder page and its status check, prepare, reset, warm-up.
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x44, 0x4D, 0x53, 0x4C, 0x42}));
    const KvarnSimDeviceState state = deviceState();
    EXPECT_EQ(state.wakeups, 1u);
    EXPECT_EQ(state.initializations, 1u);
    // The feeder page had selected the feeder; after the reset it is no longer selected.
    EXPECT_EQ(state.feederSelected, 0u);

    // Plain busy during warm-up goes back to the caller at once.
    m_sim->ClearRecord();
    m_sim.addFault(statusFault(0x42, 0x08, 0));
    EXPECT_EQ(run(kScannerWarmingUpSCANLIB), STATUS_BUSY);
    // A retry would show as a second 0x42.
    EXPECT_EQ(m_sim.opcodes(), (std::vector<uint32_t>{0x42}));
}

TEST_F(DeviceCommandTest, DisposeEndsTheSession) {
    start("duplex");
    EXPECT_EQ(run(kDisposeSCANLIB), STATUS_GOOD);
    EXPECT_TRUE(m_sim.opcodes().empty());
    // After Dispose a search is refused as an invalid call, while Initialize works again without
    // reopening the device.
    EXPECT_EQ(run(kDeviceSearchSCANLIB), STATUS_INVALIDPARAM);
    EXPECT_EQ(run(kInitializeSCANLIB), STATUS_GOOD);
}

}  // namespace
}  // namespace kvarn::test
