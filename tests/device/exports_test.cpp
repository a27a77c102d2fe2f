// openDevice, closeDevice and waitOnDevice through the library's exports, with the simulator in
// the system directory. The library is loaded fresh for each test, so it reads the registry the
// test has set up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

constexpr const char* kDevice = "\\\\.\\KvarnScanner0";

class ExportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 2);
        m_registry.setString(kDebugKey, "LogDir", m_logDir.str());
    }
    // The tests load the library through this after writing their switches; SetUp leaves it out
    // because settings written after the load would come too late.
    void load() {
        m_library = std::make_unique<ScanLibrary>();
        ASSERT_TRUE(m_library->loaded());
    }
    void useFilter() {
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        load();
    }
    void useStub() {
        m_registry.setDword(kDebugKey, "bUseStub", 1);
        load();
    }
    void open() {
        ASSERT_TRUE(m_library->openDevice(kDevice, &m_handle));
        ASSERT_NE(m_handle, INVALID_HANDLE_VALUE);
    }
    std::string log() const { return withNewlines(readFile(m_logDir.file("KvarnLog.txt"))); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    ScopedRegistry m_registry;
    TempDir m_logDir;
    SimModule m_sim;
    // Declared after the registry, the log directory and the simulator, so it is destroyed before
    // them and the library unloads while they still exist.
    std::unique_ptr<ScanLibrary> m_library;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

TEST_F(ExportsTest, StubButtonEventArrivesThroughWaitOnDevice) {
    m_registry.setBinary(kStubKey, "stubButtonEvent", {0x04, 0x00, 0x00, 0x01});
    useStub();
    open();
    HANDLE abort = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[4] = {};
    DWORD count = 0;
    EXPECT_TRUE(m_library->waitOnDevice(abort, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(buffer[3], 1);
    // Taking the event puts the idle value back, so the same press is not delivered twice.
    EXPECT_EQ(m_registry.get(kStubKey, "stubButtonEvent"),
              (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(logHas("        >>  [0000] 04 00 00 01\n"));
    plat::CloseHandle(abort);
    m_library->closeDevice(nullptr);
}

TEST_F(ExportsTest, StubWaitAbortedByTheCaller) {
    useStub();
    open();
    // The third argument creates the event already signalled, so the wait ends without help from a
    // second thread. The count still has to change from 7 to 0.
    HANDLE abort = plat::CreateEventA(nullptr, TRUE, TRUE, nullptr);
    BYTE buffer[4];
    DWORD count = 7;
    EXPECT_TRUE(m_library->waitOnDevice(abort, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(logHas("        *** IOCTL_WAIT_ON_DEVICE_EVENT : Cancel. "));
    plat::CloseHandle(abort);
}

TEST_F(ExportsTest, FilterOpenWaitAndClose) {
    useFilter();
    open();
    const BYTE press[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    m_sim->PushEvent(press, sizeof press);
    HANDLE abort = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[16] = {};
    DWORD count = 0;
    EXPECT_TRUE(m_library->waitOnDevice(abort, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 8u);
    EXPECT_TRUE(
        logHas("        ***** ERROR ***** IOCTL_WAIT_ON_DEVICE_EVENT dwBytes=16, "
               "dwActualBytes=8\n        >>  [0000] 01 02 03 04 05 06 07 08  \n"));

    // Whatever handle closeDevice is given, the library's port closes.
    m_library->closeDevice(nullptr);
    // A closed port refuses the wait and leaves the count alone, so the 5 set here must survive
    // the call.
    count = 5;
    EXPECT_FALSE(m_library->waitOnDevice(abort, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(logHas("        LoadDFilDll() succeeded.\n        Scanner_Open() succeeded. Port=" +
                       std::string(kDevice)));
    EXPECT_TRUE(
        logHas("        Scanner_Close() succeeded. m_hDeviceHandle = INVALID_HANDLE_VALUE.\n"));
    plat::CloseHandle(abort);
}

TEST_F(ExportsTest, CallersAbortEndsAPendingWaitWithCountZero) {
    useFilter();
    open();
    HANDLE abort = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[16];
    DWORD count = 7;
    BOOL result = FALSE;
    std::thread waiter(
        [&] { result = m_library->waitOnDevice(abort, buffer, sizeof buffer, &count); });
    // This is an EXPECT because an ASSERT would return while the thread is joinable, and
    // destroying a joinable std::thread terminates the process.
    EXPECT_TRUE(m_sim->WaitForPending(1, 10000));
    plat::SetEvent(abort);
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(count, 0u);
    plat::CloseHandle(abort);
    m_library->closeDevice(nullptr);
}

// One thread waits for a button while another closes the device, a few hundred times, so that the
// close meets the wait at every point of its way: before it starts, while it sets up and while it
// is pending. The close ends a wait that began (count 0) and frees nothing the wait still uses; a
// wait that comes after the close finds the port closed.
class CloseDuringWaitTest : public ExportsTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, CloseDuringWaitTest, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "Stub" : "Filter"; });

TEST_P(CloseDuringWaitTest, CloseEndsTheWaitAndFreesNothingItUses) {
    const bool stub = GetParam();
    // This replaces the level 2 from SetUp and has to come before the library is loaded, which is
    // when the level is read.
    m_registry.setDword(kDebugKey, "LogFlagKvarn", 0);
    stub ? useStub() : useFilter();
    // One event serves all rounds and stays unsignalled unless a round fails, so a wait that ends
    // was ended by the close.
    HANDLE abort = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The fixed seed gives the same delays on each run, though the threads' scheduling still
    // varies.
    std::minstd_rand random(2024);
    for (int round = 0; round < 300; ++round) {
        open();
        BYTE buffer[16] = {};
        // The 7 tells the two outcomes apart: a wait that began sets it to 0, and a refused one
        // leaves it.
        DWORD count = 7;
        // std::launch::async forces a thread of its own; the default policy may defer the call
        // until get(), and then it would never overlap the close.
        auto wait = std::async(std::launch::async, [&] {
            return m_library->waitOnDevice(abort, buffer, sizeof buffer, &count);
        });
        // Every other round the close surely meets a pending wait.
        if (round % 2 == 0 && !stub) {
            ASSERT_TRUE(m_sim->WaitForPending(1, 10000));
        } else {
            // The delay is 0 to 1999 microseconds. It is used in the filter's odd rounds and in
            // all of the stub's rounds, since the stub has no pending transfer to watch for.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
        m_library->closeDevice(nullptr);
        // The limit turns a wait that the close failed to end into a test failure instead of a
        // hang. The abort then releases the thread, which must finish before its buffer and count
        // go out of scope.
        if (wait.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            plat::SetEvent(abort);
            wait.wait();
            FAIL() << "round " << round << ": closeDevice left the wait running";
        }
        if (wait.get()) {
            EXPECT_EQ(count, 0u) << "round " << round;
        } else {
            // In the filter's even rounds the wait was seen pending before the close, so it has to
            // end as a success. Elsewhere the close may have come first, and a refusal is allowed.
            EXPECT_FALSE(round % 2 == 0 && !stub) << "round " << round << ": a pending wait failed";
            EXPECT_EQ(count, 7u) << "round " << round;
        }
        // A transfer left over here would also satisfy the next round's WaitForPending and hide
        // whether that round's own wait had begun.
        ASSERT_EQ(m_sim->GetPendingCount(), 0u) << "round " << round;
    }
    plat::CloseHandle(abort);
}

TEST_F(ExportsTest, OpenFailsWithoutTheSimulatorLibrary) {
#ifdef _WIN32
    GTEST_SKIP() << "the library's system directory is Windows' own";
#endif
    TempDir empty;
    ScopedEnv systemDir("KVARN_SYSTEM_DIR", empty.str());
    // The scan library itself still loads from its usual place. Only opening the device looks in
    // the empty system directory, so the failure belongs to openDevice.
    useFilter();
    HANDLE handle = nullptr;
    EXPECT_FALSE(m_library->openDevice(kDevice, &handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(logHas("        ***** ERROR ***** Load DeviceFileter failed. filename="));
    EXPECT_TRUE(logHas("\\KvarDFIL.dll\n"));
}

}  // namespace
}  // namespace kvarn::test
