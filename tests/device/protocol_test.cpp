// The command protocol against the simulator: results, sense handling, short and long data,
// port failures and busy retry, in the stub and filter variants.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/device_fixture.h"

namespace kvarn::test {
namespace {

enum class Sender { kBusyRetry, kScanBusyRetry, kOnce, kCommand2 };

struct ProtocolCase {
    const char* name;
    std::vector<KvarnSimFault> faults;
    uint8_t opcode;
    CommandDirection direction;
    DWORD length;
    bool withBuffer;
    bool withCount;
    Sender sender;
    // Expected.
    uint16_t status, key, code, qualifier;
    std::vector<uint32_t> sent;  // opcodes the device received
    size_t pauses;               // one-second pauses
    DWORD count = 0;             // with an out count
};

void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << c.name;
}

const KvarnSimFault kSense53A01 = checkCondition(0x41, {{2, 0x65}, {12, 0x3A}, {13, 0x01}});

std::vector<uint32_t> repeated(uint32_t opcode, size_t times) {
    return std::vector<uint32_t>(times, opcode);
}

const ProtocolCase kCases[] = {
    {"GoodDataIn",
     {},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     0,
     0,
     0,
     0,
     {0x41},
     0},
    {"DataOut",
     {},
     0x45,
     CommandDirection::kDataOut,
     58,
     true,
     false,
     Sender::kBusyRetry,
     0,
     0,
     0,
     0,
     {0x45},
     0},
    {"NoDataPhaseWithALength",
     {},
     0x42,
     CommandDirection::kNoData,
     36,
     false,
     false,
     Sender::kBusyRetry,
     0,
     0,
     0,
     0,
     {0x42},
     0},
    {"CheckConditionReadsSense",
     {kSense53A01},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     5,
     0x3A,
     1,
     {0x41, 0x4B},
     0},
    {"CheckConditionOnce",
     {kSense53A01},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kOnce,
     2,
     5,
     0x3A,
     1,
     {0x41, 0x4B},
     0},
    {"CheckConditionWithoutSenseFromCommand2",
     {kSense53A01},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kCommand2,
     2,
     0,
     0,
     0,
     {0x41},
     0},
    {"RequestSenseStatusNotGood",
     {kSense53A01, statusFault(0x4B, 0x08, 1)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     {0x41, 0x4B},
     0},
    {"RequestSenseShort",
     {kSense53A01, dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x4B, 10)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     {0x41, 0x4B},
     0},
    {"RequestSenseReadFails",
     {kSense53A01, transferFault(KVARN_SIM_FAULT_FAIL, 0x4B, KVARN_SIM_PHASE_DATA)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     {0x41, 0x4B},
     0},
    {"RequestSenseCommandFails",
     {kSense53A01, transferFault(KVARN_SIM_FAULT_FAIL, 0x4B, KVARN_SIM_PHASE_COMMAND)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     {0x41, 0x4B},
     0},
    {"ShortDataWithoutCount",
     {dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x41, 20)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     {0x41},
     0},
    {"ShortDataWithCount",
     {dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x49, 20)},
     0x49,
     CommandDirection::kDataIn,
     36,
     true,
     true,
     Sender::kBusyRetry,
     0,
     0,
     0,
     0,
     {0x49},
     0,
     20},
    {"ShortWriteWithoutCount",
     {dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x45, 20)},
     0x45,
     CommandDirection::kDataOut,
     58,
     true,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     {0x45},
     0},
    {"LongDataWithCountIsCut",
     {dataFault(KVARN_SIM_FAULT_LONG_DATA, 0x49, 5)},
     0x49,
     CommandDirection::kDataIn,
     36,
     true,
     true,
     Sender::kBusyRetry,
     0,
     0,
     0,
     0,
     {0x49},
     0,
     36},
    {"LongDataWithoutCount",
     {dataFault(KVARN_SIM_FAULT_LONG_DATA, 0x41, 5)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     {0x41},
     0},
    {"StatusOfOneByte",
     {dataFault(KVARN_SIM_FAULT_STATUS_LENGTH, 0x42, 1)},
     0x42,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kBusyRetry,
     241,
     0,
     0,
     0,
     {0x42},
     0},
    {"StatusOfThreeBytes",
     {dataFault(KVARN_SIM_FAULT_STATUS_LENGTH, 0x42, 3)},
     0x42,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kBusyRetry,
     241,
     0,
     0,
     0,
     {0x42},
     0},
    {"CommandPhaseFails",
     {transferFault(KVARN_SIM_FAULT_FAIL, 0x41, KVARN_SIM_PHASE_COMMAND)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     241,
     0,
     0,
     0,
     {0x41},
     0},
    {"StatusPhaseFails",
     {transferFault(KVARN_SIM_FAULT_FAIL, 0x41, KVARN_SIM_PHASE_STATUS)},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     241,
     0,
     0,
     0,
     {0x41},
     0},
    {"DataPhaseFails",
     {transferFault(KVARN_SIM_FAULT_FAIL, 0x45, KVARN_SIM_PHASE_DATA)},
     0x45,
     CommandDirection::kDataOut,
     58,
     true,
     false,
     Sender::kBusyRetry,
     241,
     0,
     0,
     0,
     {0x45},
     0},
    {"MissingBuffer",
     {},
     0x41,
     CommandDirection::kDataIn,
     36,
     false,
     false,
     Sender::kBusyRetry,
     242,
     0,
     0,
     0,
     {0x41},
     0},
    {"ReservationConflictPassesThrough",
     {statusFault(0x40, 0x18, 1)},
     0x40,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kBusyRetry,
     24,
     0,
     0,
     0,
     {0x40},
     0},
    {"BusyThenGood",
     {statusFault(0x49, 0x08, 3)},
     0x49,
     CommandDirection::kDataIn,
     36,
     true,
     true,
     Sender::kBusyRetry,
     0,
     0,
     0,
     0,
     repeated(0x49, 4),
     3,
     36},
    {"BusyForTooLong",
     {statusFault(0x42, 0x08, 0)},
     0x42,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     repeated(0x42, 62),
     61},
    {"ScanBusyForTooLong",
     {statusFault(0x42, 0x09, 0)},
     0x42,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kBusyRetry,
     2,
     4,
     0,
     0,
     repeated(0x42, 62),
     61},
    {"ScanBusyWrapperReturnsBusy",
     {statusFault(0x42, 0x08, 0)},
     0x42,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kScanBusyRetry,
     8,
     0,
     0,
     0,
     {0x42},
     0},
    {"ScanBusyWrapperRetriesScanBusy",
     {statusFault(0x42, 0x09, 2)},
     0x42,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kScanBusyRetry,
     0,
     0,
     0,
     0,
     repeated(0x42, 3),
     2},
    {"OnceReturnsScanBusy",
     {statusFault(0x42, 0x09, 0)},
     0x42,
     CommandDirection::kNoData,
     0,
     false,
     false,
     Sender::kOnce,
     9,
     0,
     0,
     0,
     {0x42},
     0},
    {"BusyThenCheckCondition",
     {statusFault(0x41, 0x08, 1), kSense53A01},
     0x41,
     CommandDirection::kDataIn,
     36,
     true,
     false,
     Sender::kBusyRetry,
     2,
     5,
     0x3A,
     1,
     {0x41, 0x41, 0x4B},
     1},
};

class ProtocolTest : public DeviceTest,
                     public ::testing::WithParamInterface<std::tuple<ProtocolCase, PortMode>> {
  protected:
    void send(const ProtocolCase& c, DWORD* count) {
        std::vector<BYTE> data(c.length, 0x5A);
        void* buffer = c.withBuffer ? data.data() : nullptr;
        switch (c.sender) {
            case Sender::kBusyRetry:
                m_scanner->CommandWithBusyRetry(c.opcode, c.direction, buffer, c.length, count);
                break;
            case Sender::kScanBusyRetry:
                m_scanner->CommandWithScanBusyRetry(c.opcode, c.direction, buffer, c.length, count);
                break;
            case Sender::kOnce:
                m_scanner->CommandOnce(c.opcode, c.direction, buffer, c.length, count);
                break;
            case Sender::kCommand2:
                m_scanner->Scanner_Command2(c.opcode, c.direction, buffer, c.length, count);
                break;
        }
    }
};

TEST_P(ProtocolTest, EndsWithTheExpectedResult) {
    const auto& [c, mode] = GetParam();
    useMode(mode);
    openPort();
    for (const auto& fault : c.faults)
        m_sim.addFault(fault);
    DWORD count = 12345;
    send(c, c.withCount ? &count : nullptr);

    const CommandResult& result = m_scanner->getResult();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.senseKey, c.key);
    EXPECT_EQ(result.senseCode, c.code);
    EXPECT_EQ(result.senseQualifier, c.qualifier);
    EXPECT_EQ(m_sim.opcodes(), c.sent);
    EXPECT_EQ(m_time.sleeps(), std::vector<DWORD>(c.pauses, 1000));
    if (c.withCount) {
        EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(m_sim->GetViolationCount(), 0u);

    SCANLIBParam block{};
    block.reserved1e0[0] = block.reserved1e0[1] = 0x7777;
    m_scanner->copyResultTo(&block);
    EXPECT_EQ(block.status, c.status);
    EXPECT_EQ(block.senseKey, c.key);
    EXPECT_EQ(block.senseCode, c.code);
    EXPECT_EQ(block.senseQualifier, c.qualifier);
    EXPECT_EQ(block.reserved1e0[0], 0);
    EXPECT_EQ(block.reserved1e0[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(PortMode::kStub, PortMode::kFilter,
                                                              PortMode::kFilterLater)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    modeName(std::get<1>(row.param));
                         });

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
    m_scanner->Scanner_Command2(0x42, CommandDirection::kNoData, nullptr, 36);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_GOOD);
    auto commands = m_sim.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].dataLength, 36u);
    EXPECT_EQ(commands[0].dataPhase, 0u);
    EXPECT_TRUE(
        logHas("        IOCTL_WRITE_REGISTERS == TEST UNIT READY [42h] ==\n"
               "        Status(1)/Data(4) Length >>  [0000] 02 24 00 00 00\n"));
    EXPECT_EQ(logText().find("dwBytes = 36"), std::string::npos);
}

TEST_F(ProtocolLogTest, LibraryFailuresWriteTheirErrorLines) {
    m_sim.addFault(statusFault(0x42, 0x08, 0));
    m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
    EXPECT_TRUE(
        logHas("    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. "
               "STATUS_BUSY_STILOOP still continues.\n"));
    m_sim->ClearFaults();
    m_sim.addFault(kSense53A01);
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

TEST_F(ProtocolLogTest, SecondStatusByteSetsPaperAndFlags) {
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
    m_sim.addFault(statusFault(0x4B, 0x00, 1, 0x40));
    m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
    EXPECT_EQ(m_scanner->getPaperFlag(), 1u);
    EXPECT_EQ(m_scanner->getResult().senseKey, 3);
}

// The caller's thread reads the result words while the acquisition thread sends commands; each
// read gives whole words of some command (ThreadSanitizer checks that no word is shared unsafely).
TEST_F(ProtocolLogTest, ResultWordsMayBeReadWhileAnotherThreadSendsCommands) {
    startLog(0);
    m_sim.addFault(checkCondition(0x42, {{2, 0x03}, {12, 0x3A}}, 0));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i)
            m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
        done = true;
    });
    while (!done) {
        const uint16_t status = m_scanner->getStatus();
        EXPECT_TRUE(status == STATUS_GOOD || status == STATUS_CHECKCONDITION) << status;
        const CommandResult result = m_scanner->getResult();
        EXPECT_TRUE(result.senseKey == 0 || result.senseKey == 3) << result.senseKey;
        SCANLIBParam block{};
        m_scanner->copyResultTo(&block);
    }
    sender.join();
    EXPECT_EQ(m_scanner->getResult().senseCode, 0x3A);
}

}  // namespace
}  // namespace kvarn::test
