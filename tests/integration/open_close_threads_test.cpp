// openDevice and closeDevice from two threads while a third waits for device events, through the
// exports with the simulator loaded by the library alone (a close that unloads it must not pull
// its entry points from under a wait). Run under ThreadSanitizer (label threads).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/scan_library.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

TEST(OpenCloseThreadsTest, OpenAndCloseFromTwoThreadsWhileAThirdWaits) {
    ScopedRegistry registry;
    registry.setDword(kDebugKey, "bUseDFil", 1);
    ScanLibrary library;
    ASSERT_TRUE(library.loaded());
    HANDLE abortEvent = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(abortEvent, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> opened{0}, waits{0};
    std::thread waiter([&] {
        uint8_t event[8];
        while (!done) {
            DWORD count = 99;
            if (library.waitOnDevice(abortEvent, event, sizeof event, &count)) {
                // Only a close or the abort ends a wait here: no button is pressed.
                EXPECT_EQ(count, 0u);
                ++waits;
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> openers;
    for (int t = 0; t < 2; ++t) {
        openers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                HANDLE handle = nullptr;
                if (library.openDevice("\\\\.\\KvarnScanner0", &handle)) {
                    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
                    ++opened;
                }
                std::this_thread::yield();
                library.closeDevice(handle);
            }
        });
    }
    for (std::thread& opener : openers)
        opener.join();
    done = true;
    plat::SetEvent(abortEvent);
    waiter.join();
    plat::CloseHandle(abortEvent);
    EXPECT_EQ(opened, 400);
    // The port is closed and opens again.
    HANDLE handle = nullptr;
    ASSERT_TRUE(library.openDevice("\\\\.\\KvarnScanner0", &handle));
    SCANLIBParam param{};
    EXPECT_EQ(library.run(kInitializeSCANLIB, param), STATUS_GOOD);
    EXPECT_EQ(library.run(kDeviceSearchSCANLIB, param), STATUS_GOOD);
    EXPECT_TRUE(library.closeDevice(handle));
}

}  // namespace
}  // namespace kvarn::test
