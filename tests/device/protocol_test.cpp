// The command protocol against the simulator: results, sense handling, short and long data,
// port failures and busy retry, in the stub and filter variants.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/device_fixture.h"

namespace kvarn::test {
namespace {

using enum CommandDirection;

// Selects the scanner call that ProtocolTest::send makes. The cases tell them apart: status 0x08
// is retried by kBusyRetry but handed back at once by kScanBusyRetry, kOnce hands back even 0x09,
// and kCommand2 leaves the sense data of a check condition unread.
enum class Sender { kBusyRetry, kScanBusyRetry, kOnce, kCommand2 };

// One row of the table: the faults to inject, the command to send and the result to expect. The
// defaults describe a command without data that succeeds with no pause, so a row names only what
// differs. Designated initializers must follow the order of declaration, so moving a field here
// means reordering the rows too.
struct ProtocolCase {
    const char* name = nullptr;
    std::vector<KvarnSimFault> faults{};
    uint8_t opcode = 0;
    CommandDirection direction = kNoData;
    DWORD length = 0;
    // When false, a null buffer is passed even if length is not zero; MissingBuffer uses this to
    // get status 242.
    bool withBuffer = false;
    // Also changes the expected result, because a caller that takes a count accepts a short
    // transfer: 20 of 36 bytes is good with a count, but ends as status 2 with key 4 without one.
    bool withCount = false;
    Sender sender = Sender::kBusyRetry;
    // Expected.
    uint16_t status = 0, key = 0, code = 0, qualifier = 0;
    // Compared in order and in full, so retries and the 0x4B that fetches sense data must be
    // listed as well.
    std::vector<uint32_t> sent{};  // opcodes the device received
    // One less than the number of sends when a busy command is repeated: 4 sends have 3 pauses
    // between them.
    size_t pauses = 0;             // one-second pauses
    DWORD count = 0;               // with an out count
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProtocolCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << c.name;
}

// Byte 2 is 0x65 but the cases expect key 5, so only its low four bits count as the key; bytes 12
// and 13 become code 0x3A and qualifier 1. It must stay above kCases, which copies it while the
// globals are initialized in order of definition.
const KvarnSimFault kSense53A01 = checkCondition(0x41, {{2, 0x65}, {12, 0x3A}, {13, 0x01}});

std::vector<uint32_t> repeated(uint32_t opcode, size_t times) {
    // The round parentheses pick the constructor taking a count and a value; braces would be read
    // as a list of two elements.
    return std::vector<uint32_t>(times, opcode);
}

// Expected fields left out of a row are still checked, as zero. Status 2 with key 4 is the
// library's own verdict: a short or long transfer without a count, sense data that could not be
// fetched, or a device that stays busy. Status 241 stands for a failed phase or a status that is
// not two bytes long. A statusFault count of 0 does not run out: BusyForTooLong sees 62 sends and
// 61 pauses, then ends with 2 and key 4 instead of the busy status.
const ProtocolCase kCases[] = {
    {.name = "GoodDataIn",
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .sent = {0x41}},
    {.name = "DataOut",
     .opcode = 0x45,
     .direction = kDataOut,
     .length = 58,
     .withBuffer = true,
     .sent = {0x45}},
    {.name = "NoDataPhaseWithALength", .opcode = 0x42, .length = 36, .sent = {0x42}},
    {.name = "CheckConditionReadsSense",
     .faults = {kSense53A01},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 5,
     .code = 0x3A,
     .qualifier = 1,
     .sent = {0x41, 0x4B}},
    {.name = "CheckConditionOnce",
     .faults = {kSense53A01},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .sender = Sender::kOnce,
     .status = 2,
     .key = 5,
     .code = 0x3A,
     .qualifier = 1,
     .sent = {0x41, 0x4B}},
    {.name = "CheckConditionWithoutSenseFromCommand2",
     .faults = {kSense53A01},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .sender = Sender::kCommand2,
     .status = 2,
     .sent = {0x41}},
    {.name = "RequestSenseStatusNotGood",
     .faults = {kSense53A01, statusFault(0x4B, 0x08, 1)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 4,
     .sent = {0x41, 0x4B}},
    {.name = "RequestSenseShort",
     .faults = {kSense53A01, dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x4B, 10)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 4,
     .sent = {0x41, 0x4B}},
    {.name = "RequestSenseReadFails",
     .faults = {kSense53A01, transferFault(KVARN_SIM_FAULT_FAIL, 0x4B, KVARN_SIM_PHASE_DATA)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 4,
     .sent = {0x41, 0x4B}},
    {.name = "RequestSenseCommandFails",
     .faults = {kSense53A01, transferFault(KVARN_SIM_FAULT_FAIL, 0x4B, KVARN_SIM_PHASE_COMMAND)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 4,
     .sent = {0x41, 0x4B}},
    {.name = "ShortDataWithoutCount",
     .faults = {dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x41, 20)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 4,
     .sent = {0x41}},
    {.name = "ShortDataWithCount",
     .faults = {dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x49, 20)},
     .opcode = 0x49,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .withCount = true,
     .sent = {0x49},
     .count = 20},
    {.name = "ShortWriteWithoutCount",
     .faults = {dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x45, 20)},
     .opcode = 0x45,
     .direction = kDataOut,
     .length = 58,
     .withBuffer = true,
     .status = 2,
     .key = 4,
     .sent = {0x45}},
    {.name = "LongDataWithCountIsCut",
     .faults = {dataFault(KVARN_SIM_FAULT_LONG_DATA, 0x49, 5)},
     .opcode = 0x49,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .withCount = true,
     .sent = {0x49},
     .count = 36},
    {.name = "LongDataWithoutCount",
     .faults = {dataFault(KVARN_SIM_FAULT_LONG_DATA, 0x41, 5)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 4,
     .sent = {0x41}},
    {.name = "StatusOfOneByte",
     .faults = {dataFault(KVARN_SIM_FAULT_STATUS_LENGTH, 0x42, 1)},
     .opcode = 0x42,
     .status = 241,
     .sent = {0x42}},
    {.name = "StatusOfThreeBytes",
     .faults = {dataFault(KVARN_SIM_FAULT_STATUS_LENGTH, 0x42, 3)},
     .opcode = 0x42,
     .status = 241,
     .sent = {0x42}},
    {.name = "CommandPhaseFails",
     .faults = {transferFault(KVARN_SIM_FAULT_FAIL, 0x41, KVARN_SIM_PHASE_COMMAND)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 241,
     .sent = {0x41}},
    {.name = "StatusPhaseFails",
     .faults = {transferFault(KVARN_SIM_FAULT_FAIL, 0x41, KVARN_SIM_PHASE_STATUS)},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 241,
     .sent = {0x41}},
    {.name = "DataPhaseFails",
     .faults = {transferFault(KVARN_SIM_FAULT_FAIL, 0x45, KVARN_SIM_PHASE_DATA)},
     .opcode = 0x45,
     .direction = kDataOut,
     .length = 58,
     .withBuffer = true,
     .status = 241,
     .sent = {0x45}},
    {.name = "MissingBuffer",
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .status = 242,
     .sent = {0x41}},
    {.name = "ReservationConflictPassesThrough",
     .faults = {statusFault(0x40, 0x18, 1)},
     .opcode = 0x40,
     .status = 24,
     .sent = {0x40}},
    {.name = "BusyThenGood",
     .faults = {statusFault(0x49, 0x08, 3)},
     .opcode = 0x49,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .withCount = true,
     .sent = repeated(0x49, 4),
     .pauses = 3,
     .count = 36},
    {.name = "BusyForTooLong",
     .faults = {statusFault(0x42, 0x08, 0)},
     .opcode = 0x42,
     .status = 2,
     .key = 4,
     .sent = repeated(0x42, 62),
     .pauses = 61},
    {.name = "ScanBusyForTooLong",
     .faults = {statusFault(0x42, 0x09, 0)},
     .opcode = 0x42,
     .status = 2,
     .key = 4,
     .sent = repeated(0x42, 62),
     .pauses = 61},
    {.name = "ScanBusyWrapperReturnsBusy",
     .faults = {statusFault(0x42, 0x08, 0)},
     .opcode = 0x42,
     .sender = Sender::kScanBusyRetry,
     .status = 8,
     .sent = {0x42}},
    {.name = "ScanBusyWrapperRetriesScanBusy",
     .faults = {statusFault(0x42, 0x09, 2)},
     .opcode = 0x42,
     .sender = Sender::kScanBusyRetry,
     .sent = repeated(0x42, 3),
     .pauses = 2},
    {.name = "OnceReturnsScanBusy",
     .faults = {statusFault(0x42, 0x09, 0)},
     .opcode = 0x42,
     .sender = Sender::kOnce,
     .status = 9,
     .sent = {0x42}},
    {.name = "BusyThenCheckCondition",
     .faults = {statusFault(0x41, 0x08, 1), kSense53A01},
     .opcode = 0x41,
     .direction = kDataIn,
     .length = 36,
     .withBuffer = true,
     .status = 2,
     .key = 5,
     .code = 0x3A,
     .qualifier = 1,
     .sent = {0x41, 0x41, 0x4B},
     .pauses = 1},
};

// Runs each row in each port mode. A row has no expectation of its own for a mode, so all three
// modes must give the same result, opcodes and pauses.
class ProtocolTest : public DeviceTest,
                     public ::testing::WithParamInterface<std::tuple<ProtocolCase, PortMode>> {
  protected:
    // Makes the one call that the row asks for and passes count on unchanged, since a null count
    // selects the stricter length check. The outcome is read afterwards from the scanner, not from
    // a return value.
    void send(const ProtocolCase& c, DWORD* count) {
        // Holds exactly c.length bytes and lives only for this call. With length 0 data() may be
        // null, so a row that sets withBuffer needs a length as well.
        std::vector<BYTE> data(c.length, 0x5A);
        void* buffer = c.withBuffer ? data.data() : nullptr;
        switch (c.sender) {
            case Sender::kBusyRetry:
                m_scanner->CommandWithBusyRetry(c.opcode, c.direction, buffer, c.length, count);
                break;
            case Sender::kScanBusyRetry:
                // Repeats on 0x09 only: two such answers give three sends and two pauses, while
                // 0x08 comes back as status 8 after one send.
                m_scanner->CommandWithScanBusyRetry(c.opcode, c.direction, buffer, c.length, count);
                break;
            case Sender::kOnce:
                // Does not repeat the command, yet still fetches sense data after a check
                // condition, so CheckConditionOnce expects 0x41 and then 0x4B.
                m_scanner->CommandOnce(c.opcode, c.direction, buffer, c.length, count);
                break;
            case Sender::kCommand2:
                // Sends the command alone: the same check condition ends with status 2, zero sense
                // words and no 0x4B.
                m_scanner->Scanner_Command2(c.opcode, c.direction, buffer, c.length, count);
                break;
        }
    }
};

TEST_P(ProtocolTest, EndsWithTheExpectedResult) {
    const auto& [c, mode] = GetParam();
    useMode(mode);
    openPort();
    // The order matters when two faults share an opcode: BusyThenCheckCondition needs the single
    // busy answer to 0x41 to come before the check condition.
    for (const auto& fault : c.faults)
        m_sim.addFault(fault);
    // A value that no row expects, so a count the scanner never writes fails the comparison below.
    DWORD count = 12345;
    send(c, c.withCount ? &count : nullptr);

    const CommandResult& result = m_scanner->getResult();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.senseKey, c.key);
    EXPECT_EQ(result.senseCode, c.code);
    EXPECT_EQ(result.senseQualifier, c.qualifier);
    EXPECT_EQ(m_sim.opcodes(), c.sent);
    // Compares the number and the length of the sleeps at once: a row with no pauses allows no
    // sleep at all, and any sleep other than 1000 ms fails.
    EXPECT_EQ(m_time.sleeps(), std::vector<DWORD>(c.pauses, 1000));
    if (c.withCount) {
        EXPECT_EQ(count, c.count);
    }
    // Holds for the failing rows too: after an injected fault the host must still go through the
    // phases in an order the simulator accepts.
    EXPECT_EQ(m_sim->GetViolationCount(), 0u);

    SCANLIBParam block{};
    // Filled with a nonzero value because the block starts zeroed; otherwise the two zero checks
    // below would pass even if copyResultTo left these words alone.
    block.reserved1e0[0] = block.reserved1e0[1] = 0x7777;
    m_scanner->copyResultTo(&block);
    EXPECT_EQ(block.status, c.status);
    EXPECT_EQ(block.senseKey, c.key);
    EXPECT_EQ(block.senseCode, c.code);
    EXPECT_EQ(block.senseQualifier, c.qualifier);
    EXPECT_EQ(block.reserved1e0[0], 0);
    EXPECT_EQ(block.reserved1e0[1], 0);
}

// The generated test name joins the row's name and the mode. googletest accepts only letters,
// digits and underscores there and needs unique names, so a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, ProtocolTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(PortMode::kStub, PortMode::kFilter,
                                                              PortMode::kFilterLater)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    modeName(std::get<1>(row.param));
                         });

// Fixture for tests that look at log text or single status bytes, in filter mode only. The log is
// cleared after the port opens, so lines from opening it cannot satisfy a later logHas.
class ProtocolLogTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        useMode(PortMode::kFilter);
        openPort();
        clearLog();
    }
};

TEST_F(ProtocolLogTest, DirectionNoneAnnouncesTheLengthAndMovesNoData) {
    // Announces 36 bytes with a null buffer, which is accepted here because the direction asks for
    // no data phase.
    m_scanner->Scanner_Command2(0x42, CommandDirection::kNoData, nullptr, 36);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_GOOD);
    auto commands = m_sim.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].dataLength, 36u);
    EXPECT_EQ(commands[0].dataPhase, 0u);
    // The logged bytes are the status length 2 followed by the data length in four bytes, lowest
    // first: 36 is 0x24, so 24 00 00 00.
    EXPECT_TRUE(
        logHas("        IOCTL_WRITE_REGISTERS == TEST UNIT READY [42h] ==\n"
               "        Status(1)/Data(4) Length >>  [0000] 02 24 00 00 00\n"));
    EXPECT_EQ(logText().find("dwBytes = 36"), std::string::npos);
}

// Both failures end as a check condition made by the library, so the log text is what tells them
// apart: the device stayed busy, or the request for sense data failed.
TEST_F(ProtocolLogTest, LibraryFailuresWriteTheirErrorLines) {
    m_sim.addFault(statusFault(0x42, 0x08, 0));
    m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
    EXPECT_TRUE(
        logHas("    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. "
               "STATUS_BUSY_STILOOP still continues.\n"));
    // The busy fault has no end of its own, so it is taken out before the second failure is set
    // up.
    m_sim->ClearFaults();
    m_sim.addFault(kSense53A01);
    // The request for sense data itself answers with a check condition, so the sense bytes
    // prepared above are not used and the key is 4, not 5.
    m_sim.addFault(statusFault(0x4B, 0x02, 1));
    BYTE data[36];
    m_scanner->CommandWithBusyRetry(0x41, CommandDirection::kDataIn, data, sizeof data);
    EXPECT_TRUE(
        logHas("    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. "
               "Request Sense failed.\n"));
    EXPECT_EQ(m_scanner->getResult().senseKey, 4);
}

TEST_F(ProtocolLogTest, UnknownOpcodesKeepTheirNumber) {
    m_scanner->Scanner_Command2(0x7F, CommandDirection::kNoData, nullptr, 0);
    EXPECT_TRUE(logHas("        IOCTL_WRITE_REGISTERS == Unknown command [7Fh] ==\n"));
}

// Bit 0x40 of the second status byte drives the paper flag, and only the high four bits are kept
// as flags. 0xF5 has the bit and is kept as 0xF0; 0x9F lacks it, so paper goes to 0 and 0x90 is
// kept.
TEST_F(ProtocolLogTest, SecondStatusByteSetsPaperAndFlags) {
    // The flag is 1 before any command, so the first step, with 0x00, has to change it.
    EXPECT_EQ(m_scanner->getPaperFlag(), 1u);
    struct {
        uint8_t flags;
        uint32_t paper;
        uint8_t kept;
    } const steps[] = {{0x00, 0, 0x00}, {0x40, 1, 0x40}, {0xF5, 1, 0xF0}, {0x9F, 0, 0x90}};
    for (const auto& step : steps) {
        m_sim.addFault(statusFault(0x42, 0x00, 1, step.flags));
        m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
        EXPECT_EQ(m_scanner->getStatus(), STATUS_GOOD);
        EXPECT_EQ(m_scanner->getPaperFlag(), step.paper);
        EXPECT_EQ(m_scanner->getResult().statusFlags, step.kept);
    }
    // A REQUEST SENSE status phase counts too.
    m_sim.addFault(checkCondition(0x42, {{2, 0x03}}));
    // The last step left the paper flag at 0, so the 1 expected below has to come from this
    // exchange.
    m_sim.addFault(statusFault(0x4B, 0x00, 1, 0x40));
    m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
    EXPECT_EQ(m_scanner->getPaperFlag(), 1u);
    EXPECT_EQ(m_scanner->getResult().senseKey, 3);
}

// The caller's thread reads the result words while the acquisition thread sends commands; each
// read gives whole words of some command (ThreadSanitizer checks that no word is shared unsafely).
TEST_F(ProtocolLogTest, ResultWordsMayBeReadWhileAnotherThreadSendsCommands) {
    startLog(0);
    // The count of 0 keeps the fault in place for all 200 commands, so every one of them ends with
    // key 3 and code 0x3A.
    m_sim.addFault(checkCondition(0x42, {{2, 0x03}, {12, 0x3A}}, 0));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i)
            m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
        done = true;
    });
    // The loop may run many times or not at all, depending on the threads. Its checks are EXPECT,
    // since an ASSERT would return before the join and destroying a running std::thread ends the
    // program.
    while (!done) {
        const uint16_t status = m_scanner->getStatus();
        EXPECT_TRUE(status == STATUS_GOOD || status == STATUS_CHECKCONDITION) << status;
        // Read separately from the status above, so the two may belong to different commands; that
        // is why they are not compared with each other.
        const CommandResult result = m_scanner->getResult();
        EXPECT_TRUE(result.senseKey == 0 || result.senseKey == 3) << result.senseKey;
        SCANLIBParam block{};
        // The block is not checked; the call is there so that this way of reading also overlaps
        // with the writes.
        m_scanner->copyResultTo(&block);
    }
    // After the join no command is running, so the check below sees the settled result of the last
    // one.
    sender.join();
    EXPECT_EQ(m_scanner->getResult().senseCode, 0x3A);
}

}  // namespace
}  // namespace kvarn::test
