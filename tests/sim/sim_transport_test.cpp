// The simulator's side of the driver contract, driven through its DFil and stub entry points:
// phase order, completion at once, later and never, cancellation, events, faults and the record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "protocol/entry_points.h"
#include "sim/sim_module.h"

// No test here needs a quarter of a gigabyte: a request that large is a fault of the simulator
// (a count taken for a size), so it fails at once instead of filling the machine's memory. On
// Linux the simulator's allocations come here too; a Windows DLL keeps its own.
void* operator new(std::size_t size) {
    constexpr std::size_t kCeiling = std::size_t{256} << 20;
    void* memory = size <= kCeiling ? std::malloc(size ? size : 1) : nullptr;
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace kvarn::test {

using namespace protocol;
namespace {

class SimTransportTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_createFile = m_sim.entry<PFN_CreateFileA>(stub() ? "stubCreateFile" : "DFilCreateFile");
        m_closeHandle =
            m_sim.entry<PFN_CloseHandle>(stub() ? "stubCloseHandle" : "DFilCloseHandle");
        m_ioControl = m_sim.entry<PFN_DeviceIoControl>(stub() ? "stubDeviceIoControl"
                                                              : "DFilDeviceIoControl");
        m_readFile = m_sim.entry<PFN_ReadFile>(stub() ? "stubReadFile" : "DFilReadFile");
        m_writeFile = m_sim.entry<PFN_WriteFile>(stub() ? "stubWriteFile" : "DFilWriteFile");
        m_overlappedResult = m_sim.entry<PFN_GetOverlappedResult>("DFilGetOverlappedResult");
        m_cancelIo = m_sim.entry<PFN_CancelIo>("DFilCancelIo");
        ASSERT_TRUE(m_createFile && m_closeHandle && m_ioControl && m_readFile && m_writeFile &&
                    m_overlappedResult && m_cancelIo);
        m_device = m_createFile("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(m_device, INVALID_HANDLE_VALUE);
        m_event = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        m_sim->Reset();
        m_closeHandle(m_device);
        plat::CloseHandle(m_event);
    }

    bool stub() const { return GetParam(); }

    BOOL announce(uint8_t opcode, DWORD dataLength, uint8_t statusLength = 2) {
        BYTE lengths[5] = {statusLength, BYTE(dataLength), BYTE(dataLength >> 8),
                           BYTE(dataLength >> 16), BYTE(dataLength >> 24)};
        IO_BLOCK block{0, sizeof lengths, lengths, uint32_t(opcode) << 8, 0};
        DWORD returned = 0;
        return m_ioControl(m_device, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0,
                           &returned, nullptr);
    }
    // A synchronous read; answers the count, or -1 with the error in `error`.
    long read(void* buffer, DWORD size, DWORD* error = nullptr) {
        DWORD count = 0;
        if (!m_readFile(m_device, buffer, size, &count, nullptr)) {
            if (error)
                *error = plat::GetLastError();
            return -1;
        }
        return static_cast<long>(count);
    }
    long write(const void* buffer, DWORD size, DWORD* error = nullptr) {
        DWORD count = 0;
        if (!m_writeFile(m_device, buffer, size, &count, nullptr)) {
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
        return m_sim.statusThrough(opener, opcode, stub());
    }

    SimModule m_sim{"zero"};
    PFN_CreateFileA m_createFile = nullptr;
    PFN_CloseHandle m_closeHandle = nullptr;
    PFN_DeviceIoControl m_ioControl = nullptr;
    PFN_ReadFile m_readFile = nullptr;
    PFN_WriteFile m_writeFile = nullptr;
    PFN_GetOverlappedResult m_overlappedResult = nullptr;
    PFN_CancelIo m_cancelIo = nullptr;
    HANDLE m_device = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Entries, SimTransportTest, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "Stub" : "Filter"; });

enum class Data { kNone, kIn, kOut };

struct OpcodeCase {
    uint8_t opcode;
    Data data;
    DWORD length;
};

TEST_P(SimTransportTest, EveryOpcodeAnswersGoodStatusAndZeroedData) {
    using enum Data;
    const OpcodeCase cases[] = {
        {0x40, kNone, 0}, {0x41, kIn, 36},   {0x42, kNone, 0}, {0x43, kIn, 77},    {0x43, kIn, 51},
        {0x44, kOut, 65}, {0x44, kOut, 39},  {0x44, kOut, 8},  {0x45, kOut, 58},   {0x46, kIn, 58},
        {0x46, kIn, 51},  {0x47, kOut, 512}, {0x48, kNone, 0}, {0x49, kIn, 65534}, {0x4A, kNone, 0},
        {0x4B, kIn, 18},  {0x4C, kNone, 0},  {0x4D, kNone, 0}, {0x4E, kIn, 20},    {0x4E, kIn, 18},
        {0x53, kNone, 0}, {0x60, kOut, 64},  {0x66, kIn, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << std::hex << int(c.opcode));
        ASSERT_TRUE(announce(c.opcode, c.length));
        EXPECT_EQ(status(), (std::vector<uint8_t>{0, 0}));
        std::vector<uint8_t> data(c.length, 0xAA);
        if (c.data == Data::kIn) {
            EXPECT_EQ(read(data.data(), c.length), static_cast<long>(c.length));
            EXPECT_EQ(data, std::vector<uint8_t>(c.length, 0));
        } else if (c.data == Data::kOut) {
            EXPECT_EQ(write(data.data(), c.length), static_cast<long>(c.length));
        }
    }
    EXPECT_EQ(m_sim->GetViolationCount(), 0u);
    EXPECT_EQ(m_sim->GetCommandCount(), std::size(cases));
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
    m_sim.addFault(statusFault(0x41, 0x08, 1));
    ASSERT_TRUE(announce(0x41, 36));
    EXPECT_EQ(status(), (std::vector<uint8_t>{0x08, 0}));
    EXPECT_EQ(read(buffer, 36), -1);
    // A second data transfer, and a write where data goes the other way is still one phase.
    ASSERT_TRUE(announce(0x41, 36));
    status();
    EXPECT_EQ(read(buffer, 36), 36);
    EXPECT_EQ(write(buffer, 36), -1);
    EXPECT_EQ(m_sim->GetViolationCount(), 3u);
    // A command without data phase ends with the next command phase: no violation.
    ASSERT_TRUE(announce(0x42, 36));
    status();
    ASSERT_TRUE(announce(0x42, 0));
    status();
    EXPECT_EQ(m_sim->GetViolationCount(), 3u);
}

TEST_P(SimTransportTest, RecordsWhatTheDeviceReceived) {
    ASSERT_TRUE(announce(0x4B, 18));
    status();
    ASSERT_TRUE(announce(0x45, 4));
    status();
    const BYTE window[4] = {1, 2, 3, 4};
    EXPECT_EQ(write(window, 4), 4);

    auto commands = m_sim.commands();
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
    EXPECT_EQ(m_sim.commandData(1), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_P(SimTransportTest, FaultsHitTheirCountOfCommands) {
    m_sim.addFault(statusFault(0x42, 0x09, 2, 0x40));
    m_sim.addFault(checkCondition(0x41, {{2, 0x65}, {12, 0x3A}, {13, 0x01}}));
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
    m_sim.addFault(dataFault(KVARN_SIM_FAULT_STATUS_LENGTH, 0x42, 3));
    m_sim.addFault(dataFault(KVARN_SIM_FAULT_LONG_DATA, 0x41, 5));
    m_sim.addFault(dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x46, 10));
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

// The reply hook has the last word: a status it turns good opens the data phase, its data and
// counts reach the host (never past the host's buffer), a write reports its count.
TEST_P(SimTransportTest, TheReplyHookRewritesAnswers) {
    struct Rewrite {
        static void hook(void*, KvarnSimReply* r) {
            if (r->phase == KVARN_SIM_PHASE_STATUS && r->opcode == 0x41) {
                r->bytes[0] = 0x00;  // the fault's busy made good
            } else if (r->phase == KVARN_SIM_PHASE_DATA && !r->dataOut) {
                r->size = r->capacity;  // more than announced, up to the buffer
                std::fill(r->bytes, r->bytes + r->size, uint8_t{0x5C});
                r->reported = 7;
            } else if (r->dataOut) {
                r->reported = r->size + 1;
            }
        }
    };
    auto setHook = m_sim.entry<PFN_KvarnSim_SetReplyHook>("KvarnSim_SetReplyHook");
    ASSERT_TRUE(setHook(&Rewrite::hook, nullptr));
    m_sim.addFault(statusFault(0x41, 0x08, 1));
    BYTE buffer[40];
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    ASSERT_TRUE(announce(0x41, 36));
    EXPECT_EQ(status()[0], 0x00);
    EXPECT_EQ(read(buffer, 38), 7);
    EXPECT_EQ(buffer[37], 0x5C);
    EXPECT_EQ(buffer[38], 0xAA);
    ASSERT_TRUE(announce(0x4D, 4));
    status();
    EXPECT_EQ(write(buffer, 4), 5);
    EXPECT_EQ(m_sim->GetViolationCount(), 0u);
    m_sim->Reset();  // takes the hook away
    ASSERT_TRUE(announce(0x41, 36));
    status();
    EXPECT_EQ(read(buffer, 38), 36);
}

// A status phase that claims a huge count reports it but writes, and makes, only what fits.
TEST_P(SimTransportTest, HugeStatusCountIsReportedNotAllocated) {
    constexpr DWORD kClaimed = DWORD{1} << 30;
    m_sim.addFault(dataFault(KVARN_SIM_FAULT_STATUS_LENGTH, 0x42, kClaimed, 2));
    for (int i = 0; i < 2; ++i) {
        BYTE buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_TRUE(announce(0x42, 0));
        EXPECT_EQ(read(buffer, 2), static_cast<long>(kClaimed));
        EXPECT_EQ(buffer[0], 0x00);
        EXPECT_EQ(buffer[2], 0xAA);
    }
}

TEST_P(SimTransportTest, FailedTransfersReportTheirError) {
    m_sim.addFault(transferFault(KVARN_SIM_FAULT_FAIL, KVARN_SIM_ANY_OPCODE, KVARN_SIM_PHASE_STATUS,
                                 1, ERROR_ACCESS_DENIED));
    ASSERT_TRUE(announce(0x41, 36));
    BYTE buffer[2];
    DWORD error = 0;
    EXPECT_EQ(read(buffer, 2, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Malformed requests and unknown control codes.
    DWORD returned = 0;
    BYTE small[8] = {};
    EXPECT_FALSE(m_ioControl(m_device, IOCTL_WRITE_REGISTERS, small, sizeof small, nullptr, 0,
                             &returned, nullptr));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(m_ioControl(m_device, 0x12345678, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_P(SimTransportTest, AStalledTransferWithoutOverlappedRecordFailsAtOnce) {
    m_sim.addFault(transferFault(KVARN_SIM_FAULT_STALL, 0x41, KVARN_SIM_PHASE_STATUS));
    ASSERT_TRUE(announce(0x41, 36));
    BYTE buffer[2];
    DWORD error = 0;
    EXPECT_EQ(read(buffer, 2, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
}

// The device tells its openers apart by handle: a reservation holds against every other one
// until its owner releases it or closes its handle.
TEST_P(SimTransportTest, AReservationHoldsAgainstOtherOpeners) {
    ASSERT_TRUE(m_sim->SelectModel("duplex"));
    HANDLE other = m_createFile("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(statusThrough(m_device, 0x40), 0x00);
    EXPECT_EQ(statusThrough(other, 0x40), 0x18);
    EXPECT_EQ(statusThrough(other, 0x42), 0x18);
    EXPECT_EQ(statusThrough(other, 0x4C), 0x18);
    // Identity and sense stay open; another opener's release changes nothing.
    EXPECT_EQ(statusThrough(other, 0x41), 0x00);
    EXPECT_EQ(statusThrough(other, 0x4B), 0x00);
    EXPECT_EQ(statusThrough(other, 0x4A), 0x00);
    EXPECT_EQ(statusThrough(other, 0x40), 0x18);
    EXPECT_EQ(statusThrough(m_device, 0x42), 0x00);

    EXPECT_TRUE(m_closeHandle(m_device));
    m_device = other;
    EXPECT_EQ(statusThrough(other, 0x40), 0x00);
    EXPECT_EQ(m_sim->GetViolationCount(), 0u);
}

// Overlapped behaviour exists only behind the filter entry points.
class SimOverlappedTest : public SimTransportTest {
  protected:
    BOOL readOverlapped(void* buffer, DWORD size, OVERLAPPED& overlapped, DWORD* count) {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = m_event;
        return m_readFile(m_device, buffer, size, count, &overlapped);
    }
    bool signalled() const { return plat::WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }
};

INSTANTIATE_TEST_SUITE_P(Filter, SimOverlappedTest, ::testing::Values(false));

TEST_P(SimOverlappedTest, ATransferMayCompleteLater) {
    ASSERT_TRUE(m_sim->SetOption(KVARN_SIM_OPTION_COMPLETION, KVARN_SIM_COMPLETE_LATER));
    ASSERT_TRUE(announce(0x41, 36));  // no OVERLAPPED record: completes at once
    status();
    BYTE data[36];
    std::fill(std::begin(data), std::end(data), 0xAA);
    OVERLAPPED overlapped;
    DWORD count = 99;
    EXPECT_FALSE(readOverlapped(data, 36, overlapped, &count));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(m_overlappedResult(m_device, &overlapped, &count, TRUE));
    EXPECT_EQ(count, 36u);
    EXPECT_TRUE(signalled());
    EXPECT_EQ(data[0], 0);
}

TEST_P(SimOverlappedTest, APendingTransferIsIncompleteUntilItEnds) {
    ASSERT_TRUE(m_sim->SetOption(KVARN_SIM_OPTION_COMPLETION, KVARN_SIM_COMPLETE_LATER));
    ASSERT_TRUE(m_sim->SetOption(KVARN_SIM_OPTION_COMPLETION_DELAY, 3600000));
    ASSERT_TRUE(announce(0x41, 36));
    status();
    BYTE data[36];
    OVERLAPPED overlapped;
    DWORD count = 0;
    EXPECT_FALSE(readOverlapped(data, 36, overlapped, &count));
    EXPECT_FALSE(m_overlappedResult(m_device, &overlapped, &count, FALSE));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(signalled());
    EXPECT_EQ(m_sim->GetPendingCount(), 1u);
    // Resetting the device ends it as cancelled.
    m_sim->Reset();
    EXPECT_TRUE(signalled());
    EXPECT_FALSE(m_overlappedResult(m_device, &overlapped, &count, FALSE));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_P(SimOverlappedTest, CancelIoEndsOnlyTheCallingThreadsTransfers) {
    m_sim.addFault(transferFault(KVARN_SIM_FAULT_STALL, 0x41, KVARN_SIM_PHASE_STATUS));
    ASSERT_TRUE(announce(0x41, 36));
    BYTE buffer[2];
    OVERLAPPED overlapped;
    DWORD count = 0;
    EXPECT_FALSE(readOverlapped(buffer, 2, overlapped, &count));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    std::thread other([&] { EXPECT_TRUE(m_cancelIo(m_device)); });
    other.join();
    EXPECT_FALSE(signalled());
    EXPECT_EQ(m_sim->GetPendingCount(), 1u);

    EXPECT_TRUE(m_cancelIo(m_device));
    EXPECT_TRUE(signalled());
    EXPECT_FALSE(m_overlappedResult(m_device, &overlapped, &count, TRUE));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_sim.commands().at(0).cancelled, 1u);
}

TEST_P(SimOverlappedTest, ClosingTheHandleEndsItsTransfers) {
    m_sim.addFault(transferFault(KVARN_SIM_FAULT_STALL, 0x41, KVARN_SIM_PHASE_COMMAND));
    BYTE lengths[5] = {2, 0, 0, 0, 0};
    IO_BLOCK block{0, 5, lengths, 0x4100, 0};
    OVERLAPPED overlapped{};
    overlapped.hEvent = m_event;
    DWORD returned = 0;
    EXPECT_FALSE(m_ioControl(m_device, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0,
                             &returned, &overlapped));
    EXPECT_TRUE(m_closeHandle(m_device));
    EXPECT_TRUE(signalled());
    EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(m_cancelIo(m_device));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    m_device = m_createFile("\\\\.\\KvarnScanner", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A handle another thread closes: a call waiting on it returns, and every entry point answers
// ERROR_INVALID_HANDLE for it, also after the opens that followed (no handle value comes back).
TEST_P(SimOverlappedTest, AHandleClosedByAnotherThreadAnswersAnErrorEverywhere) {
    const HANDLE closed = m_device;
    OVERLAPPED unknown{};
    unknown.Internal = kOverlappedPending;
    DWORD waitedError = 0;
    std::thread waiter([&] {
        DWORD count = 0;
        if (!m_overlappedResult(closed, &unknown, &count, TRUE))
            waitedError = plat::GetLastError();
    });
    // Whether the waiter is inside before the close or not, it must return.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread closer([&] { EXPECT_TRUE(m_closeHandle(closed)); });
    closer.join();
    waiter.join();
    EXPECT_EQ(waitedError, static_cast<DWORD>(ERROR_INVALID_HANDLE));

    std::vector<HANDLE> later;
    for (int i = 0; i < 3; ++i)
        later.push_back(
            m_createFile("\\\\.\\KvarnScanner", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    BYTE buffer[2] = {};
    BYTE lengths[5] = {2, 0, 0, 0, 0};
    IO_BLOCK block{0, 5, lengths, 0x4200, 0};
    OVERLAPPED overlapped{};
    overlapped.hEvent = m_event;
    DWORD count = 0;
    struct Call {
        const char* name;
        std::function<BOOL()> call;
    };
    const Call calls[] = {
        {"DFilDeviceIoControl",
         [&] {
             return m_ioControl(closed, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0,
                                &count, &overlapped);
         }},
        {"DFilReadFile", [&] { return m_readFile(closed, buffer, 2, &count, &overlapped); }},
        {"DFilWriteFile", [&] { return m_writeFile(closed, buffer, 2, &count, &overlapped); }},
        {"DFilGetOverlappedResult",
         [&] { return m_overlappedResult(closed, &overlapped, &count, TRUE); }},
        {"DFilCancelIo", [&] { return m_cancelIo(closed); }},
        {"DFilCloseHandle", [&] { return m_closeHandle(closed); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        plat::SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    for (HANDLE handle : later) {
        EXPECT_NE(handle, closed);
        EXPECT_TRUE(m_closeHandle(handle));
    }
    m_device = m_createFile("\\\\.\\KvarnScanner", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_P(SimOverlappedTest, CompletionCanAlternate) {
    ASSERT_TRUE(m_sim->SetOption(KVARN_SIM_OPTION_COMPLETION, KVARN_SIM_COMPLETE_ALTERNATE));
    ASSERT_TRUE(announce(0x42, 0));
    BYTE buffer[2];
    OVERLAPPED overlapped;
    DWORD count = 0;
    EXPECT_FALSE(readOverlapped(buffer, 2, overlapped, &count));
    EXPECT_TRUE(m_overlappedResult(m_device, &overlapped, &count, TRUE));
    ASSERT_TRUE(announce(0x42, 0));
    EXPECT_TRUE(readOverlapped(buffer, 2, overlapped, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(signalled());
}

TEST_P(SimOverlappedTest, EventWaitsPendUntilAnEventArrives) {
    BYTE buffer[16] = {};
    OVERLAPPED overlapped{};
    overlapped.hEvent = m_event;
    DWORD count = 0;
    EXPECT_FALSE(m_ioControl(m_device, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buffer,
                             sizeof buffer, &count, &overlapped));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(signalled());
    const BYTE press[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(m_sim->PushEvent(press, sizeof press));
    EXPECT_TRUE(signalled());
    EXPECT_TRUE(m_overlappedResult(m_device, &overlapped, &count, FALSE));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(buffer[7], 8);

    // A queued event completes the next wait at once, cut to its buffer.
    EXPECT_TRUE(m_sim->PushEvent(press, sizeof press));
    BYTE small[4] = {};
    EXPECT_TRUE(m_ioControl(m_device, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, small, sizeof small,
                            &count, &overlapped));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(small[3], 4);
}

TEST_P(SimOverlappedTest, RefusesForeignHandlesAndOldVersions) {
    HANDLE foreign = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[2];
    DWORD count = 0;
    EXPECT_FALSE(m_readFile(foreign, buffer, 2, &count, nullptr));
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(m_closeHandle(foreign));
    plat::CloseHandle(foreign);

    ASSERT_TRUE(m_sim->SetOption(KVARN_SIM_OPTION_OPEN_ERROR, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(m_createFile("\\\\.\\KvarnScanner", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(m_sim.entry<PFN_KvarnSim_GetApi>("KvarnSim_GetApi")(KVARN_SIM_API_VERSION + 1),
              nullptr);
    EXPECT_FALSE(m_sim->SelectModel("no such model"));
    EXPECT_TRUE(m_sim->SelectModel("zero"));
}

}  // namespace
}  // namespace kvarn::test
