// Transfers that never complete: the port cancels them at its time limit (or on its cancel
// event) and the command still ends with a status. The device clock makes the 60 s pass at once.
#include <gtest/gtest.h>

#include "device/device_fixture.h"

namespace kvarn::test {
namespace {

class StalledTransferTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Transfers that do not stall complete at once, so only a stall waits.
        useMode(PortMode::kFilter);
        openPort();
        clearLog();
        m_time.expireAtOnce();
    }
    void stall(uint8_t opcode, uint32_t phase) {
        m_sim.addFault(transferFault(KVARN_SIM_FAULT_STALL, opcode, phase));
    }
    static constexpr const char* kPendingText =
        "LastError = ERROR_IO_PENDING ";  // followed by the system's message
};

TEST_F(StalledTransferTest, StatusReadIsCancelledAtTheTimeLimit) {
    stall(0x41, KVARN_SIM_PHASE_STATUS);
    BYTE data[36];
    m_scanner->CommandWithBusyRetry(0x41, CommandDirection::kDataIn, data, sizeof data);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_IOERROR);
    EXPECT_EQ(m_sim.commands().at(0).cancelled, 1u);
    EXPECT_EQ(m_sim->GetPendingCount(), 0u);
    EXPECT_EQ(m_time.waits().front(), 60000u);
    EXPECT_TRUE(logHas(std::string("        *** ReadFile() : Timeout. ") + kPendingText));
    // The cancelled read succeeded with nothing: a count line, not a failure line.
    EXPECT_TRUE(logHas("        *** CAUTION *** ReadFile() dwBytes=2, dwActualBytes=0\n"));
    EXPECT_FALSE(logHas("ReadFile() failed"));
}

TEST_F(StalledTransferTest, CommandPhaseIsCancelledAndTheCommandEnds) {
    stall(0x42, KVARN_SIM_PHASE_COMMAND);
    m_scanner->CommandWithBusyRetry(0x42, CommandDirection::kNoData, nullptr, 0);
    // The device never took the command: the command fails without reading a status for it.
    EXPECT_EQ(m_scanner->getStatus(), STATUS_IOERROR);
    EXPECT_EQ(m_sim->GetViolationCount(), 0u);
    EXPECT_EQ(m_sim.commands().at(0).status, KVARN_SIM_NO_STATUS);
    EXPECT_TRUE(
        logHas(std::string("        *** IOCTL_WRITE_REGISTERS : Timeout. ") + kPendingText));
}

TEST_F(StalledTransferTest, DataReadWithACountEndsWithWhatArrived) {
    stall(0x49, KVARN_SIM_PHASE_DATA);
    BYTE data[100];
    DWORD count = 7;
    m_scanner->CommandWithBusyRetry(0x49, CommandDirection::kDataIn, data, sizeof data, &count);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_GOOD);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(logHas("        *** CAUTION *** ReadFile() dwBytes=100, dwActualBytes=0\n"));
}

TEST_F(StalledTransferTest, DataWriteWithoutCountIsAShortTransfer) {
    stall(0x45, KVARN_SIM_PHASE_DATA);
    BYTE window[58] = {};
    m_scanner->CommandWithBusyRetry(0x45, CommandDirection::kDataOut, window, sizeof window);
    const CommandResult& result = m_scanner->getResult();
    EXPECT_EQ(result.status, STATUS_CHECKCONDITION);
    EXPECT_EQ(result.senseKey, 4);
    EXPECT_TRUE(logHas(std::string("        *** WriteFile() : Timeout. ") + kPendingText));
    EXPECT_TRUE(logHas("        ***** ERROR ***** WriteFile() dwBytes=58, dwActualBytes=0\n"));
}

TEST_F(StalledTransferTest, CancelEventEndsATransfer) {
    stall(0x41, KVARN_SIM_PHASE_STATUS);
    m_time.script({WAIT_OBJECT_0 + 1});  // the port's cancel event
    BYTE data[36];
    m_scanner->CommandWithBusyRetry(0x41, CommandDirection::kDataIn, data, sizeof data);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_IOERROR);
    EXPECT_TRUE(logHas(std::string("        *** ReadFile() : Cancel. ") + kPendingText));
    EXPECT_EQ(m_sim.commands().at(0).cancelled, 1u);
}

}  // namespace
}  // namespace kvarn::test
