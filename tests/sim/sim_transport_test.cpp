// The simulator's side of the driver contract, driven through its DFil and stub entry points:
// phase order, completion at once, later and never, cancellation, events, faults and the record.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/entry_points.h"
#include "sim/sim_module.h"

namespace kvarn::test {

using namespace protocol;
namespace {

class SimTransportTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.loaded());
        createFile_ = sim_.entry<PFN_CreateFileA>(stub() ? "stubCreateFile" : "DFilCreateFile");
        closeHandle_ = sim_.entry<PFN_CloseHandle>(stub() ? "stubCloseHandle" : "DFilCloseHandle");
        ioControl_ =
            sim_.entry<PFN_DeviceIoControl>(stub() ? "stubDeviceIoControl" : "DFilDeviceIoControl");
        readFile_ = sim_.entry<PFN_ReadFile>(stub() ? "stubReadFile" : "DFilReadFile");
        writeFile_ = sim_.entry<PFN_WriteFile>(stub() ? "stubWriteFile" : "DFilWriteFile");
        overlappedResult_ = sim_.entry<PFN_GetOverlappedResult>("DFilGetOverlappedResult");
        cancelIo_ = sim_.entry<PFN_CancelIo>("DFilCancelIo");
        ASSERT_TRUE(createFile_ && closeHandle_ && ioControl_ && readFile_ && writeFile_ &&
                    overlappedResult_ && cancelIo_);
        device_ = createFile_("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
        event_ = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        sim_->Reset();
        closeHandle_(device_);
        plat::CloseHandle(event_);
    }

    bool stub() const { return GetParam(); }

    BOOL announce(uint8_t opcode, DWORD dataLength, uint8_t statusLength = 2) {
        BYTE lengths[5] = {statusLength, BYTE(dataLength), BYTE(dataLength >> 8),
                           BYTE(dataLength >> 16), BYTE(dataLength >> 24)};
        IO_BLOCK block{0, sizeof lengths, lengths, uint32_t(opcode) << 8, 0};
        DWORD returned = 0;
        return ioControl_(device_, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0,
                          &returned, nullptr);
    }
    // A synchronous read; answers the count, or -1 with the error in `error`.
    long read(void* buffer, DWORD size, DWORD* error = nullptr) {
        DWORD count = 0;
        if (!readFile_(device_, buffer, size, &count, nullptr)) {
            if (error)
                *error = plat::GetLastError();
            return -1;
        }
        return static_cast<long>(count);
    }
    long write(const void* buffer, DWORD size, DWORD* error = nullptr) {
        DWORD count = 0;
        if (!writeFile_(device_, buffer, size, &count, nullptr)) {
            if (error)
                *error = plat::GetLastError();
            return -1;
        }
        return static_cast<long>(count);
    }
    std::vector<uint8_t> status() {
        std::vector<uint8_t> bytes(2, 0xEE);
        EXPECT_EQ(read(bytes.data(), 2), 2);
        return bytes;
    }
    int statusThrough(HANDLE opener, uint8_t opcode) {
        return sim_.statusThrough(opener, opcode, stub());
    }

    SimModule sim_{"zero"};
    PFN_CreateFileA createFile_ = nullptr;
    PFN_CloseHandle closeHandle_ = nullptr;
    PFN_DeviceIoControl ioControl_ = nullptr;
    PFN_ReadFile readFile_ = nullptr;
    PFN_WriteFile writeFile_ = nullptr;
    PFN_GetOverlappedResult overlappedResult_ = nullptr;
    PFN_CancelIo cancelIo_ = nullptr;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Entries, SimTransportTest, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "Stub" : "Filter"; });

struct OpcodeCase {
    uint8_t opcode;
    int direction;  // 0 none, 1 in, 2 out
    DWORD length;
};

TEST_P(SimTransportTest, EveryOpcodeAnswersGoodStatusAndZeroedData) {
    const OpcodeCase cases[] = {
        {0x40, 0, 0},  {0x41, 1, 36},  {0x42, 0, 0},   {0x43, 1, 77},    {0x43, 1, 51},
        {0x44, 2, 65}, {0x44, 2, 39},  {0x44, 2, 8},   {0x45, 2, 58},    {0x46, 1, 58},
        {0x46, 1, 51}, {0x47, 2, 512}, {0x48, 0, 0},   {0x49, 1, 65534}, {0x4A, 0, 0},
        {0x4B, 1, 18}, {0x4C, 0, 0},   {0x4D, 0, 0},   {0x4E, 1, 20},    {0x4E, 1, 18},
        {0x53, 0, 0},  {0x60, 2, 64},  {0x66, 1, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << std::hex << int(c.opcode));
        ASSERT_TRUE(announce(c.opcode, c.length));
        EXPECT_EQ(status(), (std::vector<uint8_t>{0, 0}));
        std::vector<uint8_t> data(c.length, 0xAA);
        if (c.direction == 1) {
            EXPECT_EQ(read(data.data(), c.length), static_cast<long>(c.length));
            EXPECT_EQ(data, std::vector<uint8_t>(c.length, 0));
        } else if (c.direction == 2) {
            EXPECT_EQ(write(data.data(), c.length), static_cast<long>(c.length));
        }
    }
    EXPECT_EQ(sim_->GetViolationCount(), 0u);
    EXPECT_EQ(sim_->GetCommandCount(), std::size(cases));
}

TEST_P(SimTransportTest, TransfersOutsideThePhaseOrderFail) {
    BYTE buffer[64] = {};
    DWORD error = 0;
    // A status read with no command announced.
    EXPECT_EQ(read(buffer, 2, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    // The first read after a command phase is the status, whatever its size.
    ASSERT_TRUE(announce(0x41, 36));
    EXPECT_EQ(read(buffer, 36), 2);
    // Data after a status that is not good.
    sim_.addFault(statusFault(0x41, 0x08, 1));
    ASSERT_TRUE(announce(0x41, 36));
    EXPECT_EQ(status(), (std::vector<uint8_t>{0x08, 0}));
    EXPECT_EQ(read(buffer, 36), -1);
    // A second data transfer, and a write where data goes the other way is still one phase.
    ASSERT_TRUE(announce(0x41, 36));
    status();
    EXPECT_EQ(read(buffer, 36), 36);
    EXPECT_EQ(write(buffer, 36), -1);
    EXPECT_EQ(sim_->GetViolationCount(), 3u);
    // A command without data phase ends with the next command phase: no violation.
    ASSERT_TRUE(announce(0x42, 36));
    status();
    ASSERT_TRUE(announce(0x42, 0));
    status();
    EXPECT_EQ(sim_->GetViolationCount(), 3u);
}

TEST_P(SimTransportTest, RecordsWhatTheDeviceReceived) {
    ASSERT_TRUE(announce(0x4B, 18));
    status();
    ASSERT_TRUE(announce(0x45, 4));
    status();
    const BYTE window[4] = {1, 2, 3, 4};
    EXPECT_EQ(write(window, 4), 4);

    auto commands = sim_.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].opcode, 0x4Bu);
    EXPECT_EQ(commands[0].index, 0x4B00u);
    EXPECT_EQ(commands[0].controlSize, 24u);
    EXPECT_EQ(commands[0].blockLength, 5u);
    EXPECT_EQ(std::vector<uint8_t>(commands[0].block, commands[0].block + 5),
              (std::vector<uint8_t>{0x02, 0x12, 0x00, 0x00, 0x00}));
    EXPECT_EQ(commands[0].dataPhase, 0u);
    EXPECT_EQ(commands[0].viaStub, stub() ? 1u : 0u);
    EXPECT_EQ(commands[1].status, 0u);
    EXPECT_EQ(commands[1].dataPhase, 2u);
    EXPECT_EQ(sim_.commandData(1), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_P(SimTransportTest, FaultsHitTheirCountOfCommands) {
    sim_.addFault(statusFault(0x42, 0x09, 2, 0x40));
    sim_.addFault(checkCondition(0x41, {{2, 0x65}, {12, 0x3A}, {13, 0x01}}));
    for (int expected : {0x09, 0x09, 0x00}) {
        ASSERT_TRUE(announce(0x42, 0));
        EXPECT_EQ(status()[0], expected);
    }
    ASSERT_TRUE(announce(0x41, 36));
    EXPECT_EQ(status()[0], 0x02);
    ASSERT_TRUE(announce(0x4B, 18));
    status();
    BYTE sense[18] = {};
    ASSERT_EQ(read(sense, 18), 18);
    EXPECT_EQ(sense[2], 0x65);
    EXPECT_EQ(sense[12], 0x3A);
    EXPECT_EQ(sense[13], 0x01);
    // The sense data belongs to one CHECK CONDITION.
    ASSERT_TRUE(announce(0x4B, 18));
    status();
    ASSERT_EQ(read(sense, 18), 18);
    EXPECT_EQ(sense[2], 0);
}

TEST_P(SimTransportTest, MisreportedCountsNeverWritePastTheBuffer) {
    sim_.addFault(dataFault(KVARN_SIM_FAULT_STATUS_LENGTH, 0x42, 3));
    sim_.addFault(dataFault(KVARN_SIM_FAULT_LONG_DATA, 0x41, 5));
    sim_.addFault(dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x46, 10));
    BYTE buffer[40];
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    ASSERT_TRUE(announce(0x42, 0));
    EXPECT_EQ(read(buffer, 2), 3);
    EXPECT_EQ(buffer[2], 0xAA);
    ASSERT_TRUE(announce(0x41, 36));
    status();
    EXPECT_EQ(read(buffer, 36), 41);
    EXPECT_EQ(buffer[36], 0xAA);
    ASSERT_TRUE(announce(0x46, 36));
    status();
    EXPECT_EQ(read(buffer, 36), 10);
}

TEST_P(SimTransportTest, FailedTransfersReportTheirError) {
    sim_.addFault(transferFault(KVARN_SIM_FAULT_FAIL, KVARN_SIM_ANY_OPCODE, KVARN_SIM_PHASE_STATUS,
                                1, ERROR_ACCESS_DENIED));
    ASSERT_TRUE(announce(0x41, 36));
    BYTE buffer[2];
    DWORD error = 0;
    EXPECT_EQ(read(buffer, 2, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Malformed requests and unknown control codes.
    DWORD returned = 0;
    BYTE small[8] = {};
    EXPECT_FALSE(ioControl_(device_, IOCTL_WRITE_REGISTERS, small, sizeof small, nullptr, 0,
                            &returned, nullptr));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ioControl_(device_, 0x12345678, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_P(SimTransportTest, AStalledTransferWithoutOverlappedRecordFailsAtOnce) {
    sim_.addFault(transferFault(KVARN_SIM_FAULT_STALL, 0x41, KVARN_SIM_PHASE_STATUS));
    ASSERT_TRUE(announce(0x41, 36));
    BYTE buffer[2];
    DWORD error = 0;
    EXPECT_EQ(read(buffer, 2, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
}

// The device tells its openers apart by handle: a reservation holds against every other one
// until its owner releases it or closes its handle.
TEST_P(SimTransportTest, AReservationHoldsAgainstOtherOpeners) {
    ASSERT_TRUE(sim_->SelectModel("duplex"));
    HANDLE other = createFile_("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(statusThrough(device_, 0x40), 0x00);
    EXPECT_EQ(statusThrough(other, 0x40), 0x18);
    EXPECT_EQ(statusThrough(other, 0x42), 0x18);
    EXPECT_EQ(statusThrough(other, 0x4C), 0x18);
    // Identity and sense stay open; another opener's release changes nothing.
    EXPECT_EQ(statusThrough(other, 0x41), 0x00);
    EXPECT_EQ(statusThrough(other, 0x4B), 0x00);
    EXPECT_EQ(statusThrough(other, 0x4A), 0x00);
    EXPECT_EQ(statusThrough(other, 0x40), 0x18);
    EXPECT_EQ(statusThrough(device_, 0x42), 0x00);

    EXPECT_TRUE(closeHandle_(device_));
    device_ = other;
    EXPECT_EQ(statusThrough(other, 0x40), 0x00);
    EXPECT_EQ(sim_->GetViolationCount(), 0u);
}

// Overlapped behaviour exists only behind the filter entry points.
class SimOverlappedTest : public SimTransportTest {
  protected:
    BOOL readOverlapped(void* buffer, DWORD size, OVERLAPPED& overlapped, DWORD* count) {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event_;
        return readFile_(device_, buffer, size, count, &overlapped);
    }
    bool signalled() const { return plat::WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
};

INSTANTIATE_TEST_SUITE_P(Filter, SimOverlappedTest, ::testing::Values(false));

TEST_P(SimOverlappedTest, ATransferMayCompleteLater) {
    ASSERT_TRUE(sim_->SetOption(KVARN_SIM_OPTION_COMPLETION, KVARN_SIM_COMPLETE_LATER));
    ASSERT_TRUE(announce(0x41, 36));  // no OVERLAPPED record: completes at once
    status();
    BYTE data[36];
    std::fill(std::begin(data), std::end(data), 0xAA);
    OVERLAPPED overlapped;
    DWORD count = 99;
    EXPECT_FALSE(readOverlapped(data, 36, overlapped, &count));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(overlappedResult_(device_, &overlapped, &count, TRUE));
    EXPECT_EQ(count, 36u);
    EXPECT_TRUE(signalled());
    EXPECT_EQ(data[0], 0);
}

TEST_P(SimOverlappedTest, APendingTransferIsIncompleteUntilItEnds) {
    ASSERT_TRUE(sim_->SetOption(KVARN_SIM_OPTION_COMPLETION, KVARN_SIM_COMPLETE_LATER));
    ASSERT_TRUE(sim_->SetOption(KVARN_SIM_OPTION_COMPLETION_DELAY, 3600000));
    ASSERT_TRUE(announce(0x41, 36));
    status();
    BYTE data[36];
    OVERLAPPED overlapped;
    DWORD count = 0;
    EXPECT_FALSE(readOverlapped(data, 36, overlapped, &count));
    EXPECT_FALSE(overlappedResult_(device_, &overlapped, &count, FALSE));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(signalled());
    EXPECT_EQ(sim_->GetPendingCount(), 1u);
    // Resetting the device ends it as cancelled.
    sim_->Reset();
    EXPECT_TRUE(signalled());
    EXPECT_FALSE(overlappedResult_(device_, &overlapped, &count, FALSE));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_P(SimOverlappedTest, CancelIoEndsOnlyTheCallingThreadsTransfers) {
    sim_.addFault(transferFault(KVARN_SIM_FAULT_STALL, 0x41, KVARN_SIM_PHASE_STATUS));
    ASSERT_TRUE(announce(0x41, 36));
    BYTE buffer[2];
    OVERLAPPED overlapped;
    DWORD count = 0;
    EXPECT_FALSE(readOverlapped(buffer, 2, overlapped, &count));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    std::thread other([&] { EXPECT_TRUE(cancelIo_(device_)); });
    other.join();
    EXPECT_FALSE(signalled());
    EXPECT_EQ(sim_->GetPendingCount(), 1u);

    EXPECT_TRUE(cancelIo_(device_));
    EXPECT_TRUE(signalled());
    EXPECT_FALSE(overlappedResult_(device_, &overlapped, &count, TRUE));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sim_.commands().at(0).cancelled, 1u);
}

TEST_P(SimOverlappedTest, ClosingTheHandleEndsItsTransfers) {
    sim_.addFault(transferFault(KVARN_SIM_FAULT_STALL, 0x41, KVARN_SIM_PHASE_COMMAND));
    BYTE lengths[5] = {2, 0, 0, 0, 0};
    IO_BLOCK block{0, 5, lengths, 0x4100, 0};
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD returned = 0;
    EXPECT_FALSE(ioControl_(device_, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0,
                            &returned, &overlapped));
    EXPECT_TRUE(closeHandle_(device_));
    EXPECT_TRUE(signalled());
    EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(cancelIo_(device_));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    device_ = createFile_("\\\\.\\KvarnScanner", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_P(SimOverlappedTest, CompletionCanAlternate) {
    ASSERT_TRUE(sim_->SetOption(KVARN_SIM_OPTION_COMPLETION, KVARN_SIM_COMPLETE_ALTERNATE));
    ASSERT_TRUE(announce(0x42, 0));
    BYTE buffer[2];
    OVERLAPPED overlapped;
    DWORD count = 0;
    EXPECT_FALSE(readOverlapped(buffer, 2, overlapped, &count));
    EXPECT_TRUE(overlappedResult_(device_, &overlapped, &count, TRUE));
    ASSERT_TRUE(announce(0x42, 0));
    EXPECT_TRUE(readOverlapped(buffer, 2, overlapped, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(signalled());
}

TEST_P(SimOverlappedTest, EventWaitsPendUntilAnEventArrives) {
    BYTE buffer[16] = {};
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD count = 0;
    EXPECT_FALSE(ioControl_(device_, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buffer, sizeof buffer,
                            &count, &overlapped));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(signalled());
    const BYTE press[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(sim_->PushEvent(press, sizeof press));
    EXPECT_TRUE(signalled());
    EXPECT_TRUE(overlappedResult_(device_, &overlapped, &count, FALSE));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(buffer[7], 8);

    // A queued event completes the next wait at once, cut to its buffer.
    EXPECT_TRUE(sim_->PushEvent(press, sizeof press));
    BYTE small[4] = {};
    EXPECT_TRUE(ioControl_(device_, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, small, sizeof small,
                           &count, &overlapped));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(small[3], 4);
}

TEST_P(SimOverlappedTest, RefusesForeignHandlesAndOldVersions) {
    HANDLE foreign = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[2];
    DWORD count = 0;
    EXPECT_FALSE(readFile_(foreign, buffer, 2, &count, nullptr));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(closeHandle_(foreign));
    plat::CloseHandle(foreign);

    ASSERT_TRUE(sim_->SetOption(KVARN_SIM_OPTION_OPEN_ERROR, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(createFile_("\\\\.\\KvarnScanner", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(sim_.entry<PFN_KvarnSim_GetApi>("KvarnSim_GetApi")(KVARN_SIM_API_VERSION + 1),
              nullptr);
    EXPECT_FALSE(sim_->SelectModel("no such model"));
    EXPECT_TRUE(sim_->SelectModel("zero"));
}

}  // namespace
}  // namespace kvarn::test
