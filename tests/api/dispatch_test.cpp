/*
 * Checks how CScanDevice::LowerTarskSCANLIB routes a command code: which operation runs, in which
 * sequence states, what state follows and what is logged. Most tests use a device whose operations
 * record a slot number and answer a preset status, so the result shows the dispatcher's own work.
 * The expected routing is held in a table and a small state model, which one test compares with
 * the device for a wide range of codes and all five states. The log tests send the library log to
 * a temporary folder and compare its text. The last test uses a plain CScanDevice to see the real
 * operations fail without a port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "api/scan_device.h"
#include "diag/log.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

// A scanner object whose operations only record their slot and answer a chosen status.
class RecordingScanDevice : public CScanDevice {
  public:
    // Sets the state directly, so a test can start anywhere without first running the commands
    // that lead there.
    void setState(int32_t state) { m_nSequence = state; }
    // Slots in call order. Comparing the whole vector also catches a second or a wrong operation.
    std::vector<int> slots;
    uint16_t answer = STATUS_GOOD;

// Writes the status through m_pParam, so the dispatcher must have stored the caller's block before
// it calls the operation. `override` makes a renamed or changed operation fail to compile instead
// of going unrecorded.
#define RECORD(slot, name)         \
    void name() override {         \
        slots.push_back(slot);     \
        m_pParam->status = answer; \
    }
    // The slot numbers are not the command codes: command 1 reaches slot 4 and command 7 reaches
    // slot 32.
    RECORD(4, fInitializeSCANLIB)
    RECORD(5, fDisposeSCANLIB)
    RECORD(6, fDeviceSearchSCANLIB)
    RECORD(7, fScannerReserveSCANLIB)
    RECORD(8, fScannerReleaseSCANLIB)
    RECORD(9, fScannerWarmingUpSCANLIB)
    RECORD(10, fGetParametersSCANLIB)
    RECORD(11, fScannerResetSCANLIB)
    RECORD(12, fGetScannerModeSCANLIB)
    RECORD(13, fSetMeasurementUnitSCANLIB)
    RECORD(14, fSetScannerReflSCANLIB)
    RECORD(15, fSetScannerADFSCANLIB)
    RECORD(16, fScannerReadyADFSCANLIB)
    RECORD(17, fSetToStartSCANLIB)
    RECORD(18, fSetParametersSCANLIB)
    RECORD(19, fSendSCANLIB)
    RECORD(20, fScanSCANLIB)
    RECORD(21, fReserveUSBCompositeSCANLIB)
    RECORD(22, fReleaseUSBCompositeSCANLIB)
    RECORD(23, fPrepareToStartSCANLIB)
    RECORD(24, fLoadSTIDDISCANLIB)
    RECORD(25, fLockSTIDDISCANLIB)
    RECORD(26, fUnLockSTIDDISCANLIB)
    RECORD(27, fUnLoadSTIDDISCANLIB)
    RECORD(28, fTransferReadySCANLIB)
    RECORD(29, fReserveNDeviceSCANLIB)
    RECORD(30, fReleaseNDeviceSCANLIB)
    RECORD(31, fPollingNDeviceSCANLIB)
    RECORD(32, fReadDataSCANLIB)
    RECORD(33, fGetICCProfileSCANLIB)
    RECORD(34, fSetButtonNameSCANLIB)
    RECORD(35, fGetScanSetupSCANLIB)
    RECORD(36, fShadingWaitSCANLIB)
    RECORD(37, fNewKvarnCommandSCANLIB)
#undef RECORD
};

// The command table: slot, and the states in which the sequence check lets it pass.
struct CommandRow {
    int slot;
    std::vector<int> states;
};
const std::vector<int> kAny = {0, 1, 2, 3, 4};
const std::vector<int> kFrom1 = {1, 2, 3, 4};
const std::vector<int> kFrom2 = {2, 3, 4};

// Keyed by command code. A code without a row, such as 4, 6, 31 or 33-99, is expected to be
// refused in every state. The map is static, so separate calls return the same object and a `find`
// result may be compared with the `end` of a later call.
const std::map<int16_t, CommandRow>& commandTable() {
    static const std::map<int16_t, CommandRow> kTable = {
        {1, {4, {0}}},      {2, {5, kFrom1}},    {3, {6, kFrom1}},   {5, {10, kFrom1}},
        {7, {32, {4}}},     {8, {11, kFrom1}},   {9, {12, kFrom1}},  {10, {14, kFrom2}},
        {11, {15, kFrom2}}, {12, {16, kFrom1}},  {13, {17, kFrom2}}, {14, {7, {1}}},
        {15, {8, kFrom2}},  {16, {9, kFrom2}},   {17, {21, kAny}},   {18, {22, kAny}},
        {19, {23, kFrom1}}, {20, {24, {0}}},     {21, {25, {0}}},    {22, {26, kAny}},
        {23, {27, kAny}},   {24, {33, kAny}},    {25, {28, {3, 4}}}, {26, {29, kFrom1}},
        {27, {30, kFrom1}}, {28, {31, kFrom1}},  {29, {34, kFrom1}}, {30, {35, kFrom1}},
        {32, {36, kFrom2}}, {100, {37, kFrom1}},
    };
    return kTable;
}

// The state after a command that passed, given its status.
int stateAfter(int16_t command, int before, uint16_t status) {
    // Initialize, reserve and transfer-ready move the state only on a good status. Set-to-start,
    // dispose and release move it whatever the status: a set-to-start that fails in state 2 still
    // ends in 3.
    switch (command) {
        case kInitializeSCANLIB:
            return status == 0 ? 1 : before;
        case kScannerReserveSCANLIB:
            return status == 0 ? 2 : before;
        case kTransferReadySCANLIB:
            return status == 0 ? 4 : before;
        case kSetToStartSCANLIB:
            return 3;
        case kDisposeSCANLIB:
            return 0;
        case kScannerReleaseSCANLIB:
            return 1;
        default:
            return before;
    }
}

bool contains(const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// 107 codes, five states and two answers make 1070 combinations. The codes just outside the table
// and the two int16_t limits show that an unknown code is refused and not used as an index.
TEST(Dispatch, EveryCodeInEveryState) {
    std::vector<int16_t> codes;
    for (int c = -2; c <= 102; ++c)
        codes.push_back(static_cast<int16_t>(c));
    codes.push_back(INT16_MIN);
    codes.push_back(INT16_MAX);

    // The failing answer is needed to tell the state changes that depend on the status from those
    // that do not.
    for (uint16_t answer : {uint16_t{STATUS_GOOD}, uint16_t{STATUS_IOERROR}}) {
        for (int16_t code : codes) {
            for (int state = 0; state <= 4; ++state) {
                // A new device for each combination, so no recorded slot or state carries over
                // from the one before.
                RecordingScanDevice device;
                device.answer = answer;
                device.setState(state);
                SCANLIBParam param{};
                device.LowerTarskSCANLIB(code, &param);

                auto row = commandTable().find(code);
                const bool allowed =
                    row != commandTable().end() && contains(row->second.states, state);
                // Names the combination in the message of any check that fails below.
                SCOPED_TRACE(testing::Message()
                             << "code " << code << " state " << state << " answer " << answer);
                // A refused command must not reach an operation or move the state, and its status
                // is the dispatcher's own, whatever `answer` holds.
                if (!allowed) {
                    EXPECT_EQ(param.status, STATUS_INVALIDPARAM);
                    EXPECT_TRUE(device.slots.empty());
                    EXPECT_EQ(device.getSequenceState(), state);
                } else {
                    EXPECT_EQ(param.status, answer);
                    EXPECT_EQ(device.slots, std::vector<int>{row->second.slot});
                    EXPECT_EQ(device.getSequenceState(), stateAfter(code, state, answer));
                }
                // Holds on both paths: the recorder never writes sense words, and a refusal must
                // not add any.
                EXPECT_EQ(param.senseKey, 0);
            }
        }
    }
}

TEST(Dispatch, SetToStartEntersStateThreeBeforeItsWork) {
    class Probe : public RecordingScanDevice {
      public:
        // Stays -1 if the operation is never called, which the final check would then show.
        int seen = -1;
        void fSetToStartSCANLIB() override { seen = m_nSequence; }
    } device;
    // State 2 is the lowest in which the command passes, and it differs from the 3 the operation
    // must see.
    device.setState(2);
    SCANLIBParam param{};
    device.LowerTarskSCANLIB(kSetToStartSCANLIB, &param);
    EXPECT_EQ(device.seen, 3);
}

TEST(Dispatch, NullBlockChangesNothing) {
    RecordingScanDevice device;
    SCANLIBParam param{};
    // Gives the object a stored block, state 1 and one recorded slot, so that each would show a
    // change made by the null call.
    device.LowerTarskSCANLIB(kInitializeSCANLIB, &param);
    ASSERT_EQ(device.getCurrentParam(), &param);
    // Dispose is allowed in state 1. If the null block were not stopped first, slot 5 would be
    // recorded and the state would fall to 0.
    device.LowerTarskSCANLIB(kDisposeSCANLIB, nullptr);
    EXPECT_EQ(device.getCurrentParam(), &param);
    EXPECT_EQ(device.getSequenceState(), 1);
    EXPECT_EQ(device.slots, std::vector<int>{4});
}

TEST(Dispatch, EntryClearsStatusAndSenseButNotTheReservedWords) {
    RecordingScanDevice device;
    SCANLIBParam param{};
    param.status = 9;
    param.senseKey = 1;
    param.senseCode = 2;
    param.senseQualifier = 3;
    param.reserved1e0[0] = 0x1111;
    param.reserved1e0[1] = 0x2222;
    // This command passes in every state, so a new device needs no preparation. The recorder
    // writes only the status, so the sense words can only have been cleared by the dispatcher.
    device.LowerTarskSCANLIB(kUnLockSTIDDISCANLIB, &param);
    EXPECT_EQ(param.status, 0);
    EXPECT_EQ(param.senseKey, 0);
    EXPECT_EQ(param.senseCode, 0);
    EXPECT_EQ(param.senseQualifier, 0);
    EXPECT_EQ(param.reserved1e0[0], 0x1111);
    EXPECT_EQ(param.reserved1e0[1], 0x2222);
}

// The dispatcher's lines, written at level 3 into a temporary log.
class DispatchLog : public ::testing::Test {
  protected:
    // The level and folder are in the registry before the log is configured. A test that needs
    // another level has to reset the log and configure it again.
    void SetUp() override {
        m_registry.setDword(kvarn::test::kDebugKey, "LogFlagKvarn", 3);
        m_registry.setString(kvarn::test::kDebugKey, "LogDir", m_folder.str());
        kvarn::libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");
    }
    // The library log is shared by all tests in the process. It is reset here, before the
    // fixture's registry and folder objects are destroyed.
    void TearDown() override { kvarn::libraryLog().reset(); }
    std::string text() const { return kvarn::test::readTextFile(m_folder.file("KvarnLog.txt")); }

    kvarn::test::ScopedRegistry m_registry;
    kvarn::test::TempDir m_folder;
};

TEST_F(DispatchLog, ExitLineOnceForGoodAndBusyTwiceOtherwise) {
    struct Case {
        uint16_t status;
        std::string exitLine;
        int times;
    } cases[] = {
        {STATUS_GOOD, "    LowerTarskSCANLIB() --> STATUS_GOOD\n", 1},
        {STATUS_BUSY, "    LowerTarskSCANLIB() --> STATUS_BUSY\n", 1},
        {STATUS_TRANSFERNOTREADY, "    LowerTarskSCANLIB() --> STATUS_TRANSFERNOTREADY\n", 2},
        {STATUS_BUSY_STILOOP, "    LowerTarskSCANLIB() --> STATUS_BUSY_STILOOP(Scanning)\n", 2},
        {STATUS_IOERROR, "    LowerTarskSCANLIB() --> ***** Error ***** STATUS_IOERROR(241)\n", 2},
    };
    std::string expected;
    // Every case writes to the same log, so `expected` grows with the loop and is compared once at
    // the end.
    for (const Case& c : cases) {
        RecordingScanDevice device;
        device.answer = c.status;
        // The search command passes from state 1 upward; in state 0 the check line would be logged
        // instead of the exit line.
        device.setState(1);
        SCANLIBParam param{};
        device.LowerTarskSCANLIB(kDeviceSearchSCANLIB, &param);
        expected += "    LowerTarskSCANLIB() - kDeviceSearchSCANLIB\n";
        for (int i = 0; i < c.times; ++i)
            expected += c.exitLine;
    }
    EXPECT_EQ(text(), expected);
}

TEST_F(DispatchLog, CheckConditionCarriesTheSenseWords) {
    // Leaves senseQualifier alone, so the 00h in the expected line is the value cleared on entry.
    // The override is private but still reached by the virtual call.
    class Failing : public RecordingScanDevice {
        void fScannerReadyADFSCANLIB() override {
            m_pParam->status = STATUS_CHECKCONDITION;
            m_pParam->senseKey = 3;
            m_pParam->senseCode = 0x3A;
        }
    } device;
    device.setState(1);
    SCANLIBParam param{};
    device.LowerTarskSCANLIB(kScannerReadyADFSCANLIB, &param);
    const std::string exit =
        "    LowerTarskSCANLIB() --> ***** Error ***** STATUS_CHECKCONDITION(2)"
        "(key=03h, code=3Ah, codeQual=00h)\n";
    EXPECT_EQ(text(), "    LowerTarskSCANLIB() - kScannerReadyADFSCANLIB\n" + exit + exit);
}

TEST_F(DispatchLog, RefusedAndUnknownCommandsWriteTheCheckLineOnly) {
    RecordingScanDevice device;
    SCANLIBParam param{};
    // A new device is in state 0 and this command passes only in state 4, so it is known by name
    // but refused. Code 77 has no name and is logged by number.
    device.LowerTarskSCANLIB(kReadDataSCANLIB, &param);
    device.LowerTarskSCANLIB(77, &param);
    // The old command is logged by name even with a null block, and no check line follows it.
    device.LowerTarskSCANLIB(kDeviceAllSearchSCANLIB, nullptr);
    const std::string check =
        "    ***** ERROR ***** CheckKvarnSequence() : ***** Error ***** STATUS_INVALIDPARAM(242)\n";
    EXPECT_EQ(text(), "    LowerTarskSCANLIB() - kReadDataSCANLIB\n" + check +
                          "    LowerTarskSCANLIB() - Not Supported Command : 77\n" + check +
                          "    LowerTarskSCANLIB() - [OLD] kDeviceAllSearchSCANLIB\n");
}

TEST_F(DispatchLog, LevelTwoHidesTheDispatcher) {
    // SetUp has already configured the log at level 3, so it is reset and configured again for
    // level 2.
    kvarn::libraryLog().reset();
    m_registry.setDword(kvarn::test::kDebugKey, "LogFlagKvarn", 2);
    kvarn::libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");
    RecordingScanDevice device;
    SCANLIBParam param{};
    device.LowerTarskSCANLIB(kInitializeSCANLIB, &param);
    // The first call moved the state to 1, where initialize is refused. This shows that the check
    // line is hidden at level 2 as well, not only the entry and exit lines.
    device.LowerTarskSCANLIB(kInitializeSCANLIB, &param);
    EXPECT_EQ(text(), "");
}

// Without a device transport nothing that needs the device may report success.
TEST(Dispatch, DeviceCommandsWithoutAPortDoNotSucceed) {
    CScanDevice device;
    SCANLIBParam param{};
    // Initialize needs no port and moves the state to 1. ASSERT ends the test if it fails, since
    // the loop depends on that state.
    device.LowerTarskSCANLIB(kInitializeSCANLIB, &param);
    ASSERT_EQ(param.status, STATUS_GOOD);
    // All of these pass the sequence check in state 1, and none that fails moves the state, so
    // each failure comes from the operation itself.
    for (int16_t code : {kDeviceSearchSCANLIB, kGetScannerModeSCANLIB, kScannerReserveSCANLIB,
                         kScannerReadyADFSCANLIB, kPrepareToStartSCANLIB, kScannerResetSCANLIB,
                         kGetParametersSCANLIB}) {
        device.LowerTarskSCANLIB(code, &param);
        EXPECT_NE(param.status, STATUS_GOOD) << code;
    }
    HANDLE handle = nullptr;
    EXPECT_FALSE(device.fOpenDevice("\\\\.\\nothing-here", &handle));
    // A failed open overwrites the caller's handle; it does not leave the null set above.
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace kvarn::test
