// Events, waits and handle validation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Events {
    explicit Events(std::vector<bool> signalled, BOOL manualReset = TRUE) {
        for (bool state : signalled) {
            handles.push_back(plat::CreateEventA(nullptr, manualReset, state, nullptr));
        }
    }
    ~Events() {
        for (HANDLE h : handles)
            plat::CloseHandle(h);
    }
    std::vector<HANDLE> handles;
};

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Waits, AnyAnswersTheLowestSignalledIndex) {
    struct Case {
        std::vector<bool> signalled;
        DWORD expected;
    };
    const Case cases[] = {
        {{true}, WAIT_OBJECT_0},
        {{false, true, true}, WAIT_OBJECT_0 + 1},
        {{true, false, true}, WAIT_OBJECT_0},
        {{false, false, false, true}, WAIT_OBJECT_0 + 3},
        {{false, false}, WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        Events events(c.signalled);
        EXPECT_EQ(plat::WaitForMultipleObjects(static_cast<DWORD>(events.handles.size()),
                                               events.handles.data(), FALSE, 0),
                  c.expected);
    }
}

TEST(Waits, AutoResetEventIsConsumedByTheWaitThatReturnsIt) {
    Events autoReset({true, true}, FALSE);
    HANDLE* h = autoReset.handles.data();
    EXPECT_EQ(plat::WaitForMultipleObjects(2, h, FALSE, 0), WAIT_OBJECT_0);
    // Only the returned event was consumed.
    EXPECT_EQ(plat::WaitForMultipleObjects(2, h, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(plat::WaitForMultipleObjects(2, h, FALSE, 0), WAIT_TIMEOUT);

    Events manual({true});
    EXPECT_EQ(plat::WaitForSingleObject(manual.handles[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(plat::WaitForSingleObject(manual.handles[0], 0), WAIT_OBJECT_0);
    EXPECT_TRUE(plat::ResetEvent(manual.handles[0]));
    EXPECT_EQ(plat::WaitForSingleObject(manual.handles[0], 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAllNeedsEveryObjectAndConsumesOnlyThen) {
    Events events({true, false}, FALSE);
    HANDLE* h = events.handles.data();
    EXPECT_EQ(plat::WaitForMultipleObjects(2, h, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(plat::WaitForSingleObject(h[0], 0), WAIT_OBJECT_0);  // still signalled
    plat::SetEvent(h[0]);
    plat::SetEvent(h[1]);
    EXPECT_EQ(plat::WaitForMultipleObjects(2, h, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(plat::WaitForMultipleObjects(2, h, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, TimeOutComesNoEarlierThanAsked) {
    Events events({false, false});
    auto start = Clock::now();
    EXPECT_EQ(plat::WaitForMultipleObjects(2, events.handles.data(), FALSE, 80), WAIT_TIMEOUT);
    long long elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, 80);
    EXPECT_LT(elapsed, 10000);
}

TEST(Waits, SetEventOnAnotherThreadEndsAnInfiniteWait) {
    Events events({false, false});
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        plat::SetEvent(events.handles[1]);
    });
    EXPECT_EQ(plat::WaitForMultipleObjects(2, events.handles.data(), FALSE, INFINITE),
              WAIT_OBJECT_0 + 1);
    setter.join();
}

TEST(Waits, EachSetOfAnAutoResetEventReleasesOneWaiter) {
    Events events({false}, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (plat::WaitForSingleObject(events.handles[0], INFINITE) == WAIT_OBJECT_0)
                ++woken;
        });
    }
    for (int round = 1; round <= 3; ++round) {
        plat::SetEvent(events.handles[0]);
        while (woken.load() < round)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(woken.load(), round);
    }
    for (auto& t : waiters)
        t.join();
}

TEST(Waits, ValuesThatNameNoObjectAreRefused) {
    // Made before the closed one: Windows hands a closed handle's value to the next new object.
    Events events({true});
    HANDLE closed = plat::CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(plat::CloseHandle(closed));
    int onStack = 0;
    const HANDLE bad[] = {nullptr,
#ifndef _WIN32
                          INVALID_HANDLE_VALUE,
#endif
                          closed,
                          reinterpret_cast<HANDLE>(uintptr_t{0x12345678}),
                          &onStack,
                          reinterpret_cast<HANDLE>(uintptr_t{0x1001})};
    for (HANDLE h : bad) {
        plat::SetLastError(0);
        EXPECT_EQ(plat::WaitForSingleObject(h, 0), WAIT_FAILED) << h;
        EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << h;
        EXPECT_FALSE(plat::SetEvent(h)) << h;
        EXPECT_FALSE(plat::ResetEvent(h)) << h;
        plat::SetLastError(0);
        EXPECT_FALSE(plat::CloseHandle(h)) << h;
        EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << h;
    }
#ifdef _WIN32
    // On Windows the value is the pseudo handle of the running process: a wait on it times out.
    EXPECT_EQ(plat::WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(plat::SetEvent(INVALID_HANDLE_VALUE));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
#endif
    // One bad handle fails the whole wait, even after a signalled one.
    HANDLE mixed[] = {events.handles[0], closed};
    EXPECT_EQ(plat::WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Waits, CountOutsideTheLimitsIsRefused) {
    Events events(std::vector<bool>(MAXIMUM_WAIT_OBJECTS + 1, true));
    EXPECT_EQ(plat::WaitForMultipleObjects(0, events.handles.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(
        plat::WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, events.handles.data(), FALSE, 0),
        WAIT_FAILED);
    EXPECT_EQ(plat::WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.handles.data(), FALSE, 0),
              WAIT_OBJECT_0);
}

#ifndef _WIN32
// Windows takes no handle twice in a wait for all (Wine does, so the Windows leg leaves it out);
// a wait for any may name one twice.
TEST(Waits, AWaitForAllRefusesTheSameHandleTwice) {
    HANDLE event = plat::CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    const HANDLE twice[] = {event, event};
    EXPECT_EQ(plat::WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // The refused wait consumed nothing: the auto-reset event is still set.
    EXPECT_EQ(plat::WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    plat::CloseHandle(event);
}
#endif

}  // namespace
