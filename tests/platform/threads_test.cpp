// Threads, critical sections, per-thread last error and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {

struct Gate {
    HANDLE release = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> seenId{0};
    ~Gate() {
        plat::CloseHandle(release);
        plat::CloseHandle(done);
    }
};

DWORD WINAPI waitAtGate(LPVOID parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    gate->seenId = plat::GetCurrentThreadId();
    plat::WaitForSingleObject(gate->release, INFINITE);
    plat::SetEvent(gate->done);
    return 7;
}

TEST(Threads, HandleIsSignalledWhenTheThreadEnds) {
    Gate gate;
    DWORD id = 0;
    HANDLE thread = plat::CreateThread(nullptr, 0, waitAtGate, &gate, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(plat::WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 259u);  // still active

    plat::SetEvent(gate.release);
    EXPECT_EQ(plat::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A thread handle stays signalled: it is not consumed like an auto-reset event.
    EXPECT_EQ(plat::WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(gate.seenId.load(), id);
    EXPECT_NE(id, plat::GetCurrentThreadId());
    EXPECT_TRUE(plat::CloseHandle(thread));
    EXPECT_FALSE(plat::GetExitCodeThread(thread, &code));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Threads, ClosingTheHandleDoesNotEndTheThread) {
    Gate gate;
    HANDLE thread = plat::CreateThread(nullptr, 0, waitAtGate, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(plat::CloseHandle(thread));
    plat::SetEvent(gate.release);
    EXPECT_EQ(plat::WaitForSingleObject(gate.done, 10000), WAIT_OBJECT_0);
}

DWORD WINAPI useStack(LPVOID) {
    // Far more than the request below: a Windows thread has its default reserve anyway.
    volatile char block[256 * 1024];
    std::memset(const_cast<char*>(block), 1, sizeof block);
    return static_cast<DWORD>(block[sizeof block - 1]);
}

TEST(Threads, SmallStackRequestsStillGetARoomyStack) {
    for (SIZE_T request : {SIZE_T{1}, SIZE_T{2048}, SIZE_T{70001}, SIZE_T{64} << 20}) {
        HANDLE thread = plat::CreateThread(nullptr, request, useStack, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr) << request;
        EXPECT_EQ(plat::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        plat::GetExitCodeThread(thread, &code);
        EXPECT_EQ(code, 1u);
        plat::CloseHandle(thread);
    }
}

TEST(Threads, ThreadHandlesAreNotEvents) {
    Gate gate;
    HANDLE thread = plat::CreateThread(nullptr, 0, waitAtGate, &gate, 0, nullptr);
    EXPECT_FALSE(plat::SetEvent(thread));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    DWORD code = 0;
    EXPECT_FALSE(plat::GetExitCodeThread(gate.release, &code));
    plat::SetEvent(gate.release);
    plat::WaitForSingleObject(thread, INFINITE);
    plat::CloseHandle(thread);
}

// A test's stand-in for CreateThread takes the call with its arguments; once removed, the system's
// call makes threads again.
TEST(Threads, ACreateThreadHookStandsInUntilRemoved) {
    static std::atomic<int> calls{0};
    static std::atomic<LPVOID> seenParameter{nullptr};
    plat::testing::setCreateThreadHook([](LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                          LPVOID parameter, DWORD, LPDWORD) -> HANDLE {
        ++calls;
        seenParameter = parameter;
        plat::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    });
    Gate gate;
    EXPECT_EQ(plat::CreateThread(nullptr, 0, waitAtGate, &gate, 0, nullptr), nullptr);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenParameter, &gate);

    plat::testing::setCreateThreadHook(nullptr);
    HANDLE thread = plat::CreateThread(nullptr, 0, waitAtGate, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(calls, 1);
    plat::SetEvent(gate.release);
    EXPECT_EQ(plat::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    plat::CloseHandle(thread);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION section;
    plat::InitializeCriticalSection(&section);
    plat::EnterCriticalSection(&section);
    plat::EnterCriticalSection(&section);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        plat::EnterCriticalSection(&section);
        entered = true;
        plat::LeaveCriticalSection(&section);
    });
    plat::LeaveCriticalSection(&section);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load());  // still held once
    plat::LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered.load());

    long counter = 0;  // guarded by the section only
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                plat::EnterCriticalSection(&section);
                ++counter;
                plat::LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(counter, 4000);
    plat::DeleteCriticalSection(&section);
#ifndef _WIN32
    EXPECT_EQ(section.impl, nullptr);  // the lock the POSIX section owned is gone
#endif
}

#ifndef _WIN32
// What the layer cannot do or is not given fails at once, with no thread and no handle left.
TEST(Threads, RequestsTheLayerCannotMeetMakeNoThread) {
    struct Case {
        const char* what;
        SIZE_T stackSize;
        LPTHREAD_START_ROUTINE start;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"no start routine", 0, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"started suspended", 0, waitAtGate, 0x00000004, ERROR_NOT_SUPPORTED},
        {"a stack larger than the address space", SIZE_T{1} << 50, waitAtGate, 0,
         ERROR_NOT_ENOUGH_MEMORY},
    };
    Gate gate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t handles = plat::diagnostics::openHandleCount();
        DWORD id = 12345;
        EXPECT_EQ(plat::CreateThread(nullptr, c.stackSize, c.start, &gate, c.flags, &id), nullptr);
        EXPECT_EQ(plat::GetLastError(), c.error);
        EXPECT_EQ(id, 12345u);
        EXPECT_EQ(plat::diagnostics::openHandleCount(), handles);
    }
    EXPECT_EQ(gate.seenId.load(), 0u);
}

TEST(Threads, ExitCodeWithoutAPlaceForItIsAnInvalidParameter) {
    Gate gate;
    HANDLE thread = plat::CreateThread(nullptr, 0, waitAtGate, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(plat::GetExitCodeThread(thread, nullptr));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    plat::SetEvent(gate.release);
    EXPECT_EQ(plat::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    plat::CloseHandle(thread);
}
#endif

struct ErrorsSeen {
    HANDLE go = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD atStart = 99;
    DWORD afterSet = 0;
    ~ErrorsSeen() { plat::CloseHandle(go); }
};

DWORD WINAPI setOwnError(LPVOID parameter) {
    auto* seen = static_cast<ErrorsSeen*>(parameter);
    plat::WaitForSingleObject(seen->go, INFINITE);
    seen->atStart = plat::GetLastError();
    plat::SetLastError(ERROR_INVALID_PARAMETER);
    seen->afterSet = plat::GetLastError();
    return 0;
}

TEST(LastError, IsKeptPerThread) {
    ErrorsSeen seen;
    HANDLE thread = plat::CreateThread(nullptr, 0, setOwnError, &seen, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Only platform calls that succeed from here on, and those leave the last error alone.
    plat::SetLastError(ERROR_ACCESS_DENIED);
    plat::SetEvent(seen.go);
    EXPECT_EQ(plat::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(seen.atStart, 0u);
    EXPECT_EQ(seen.afterSet, DWORD(ERROR_INVALID_PARAMETER));
    plat::CloseHandle(thread);
}

// How far the tick count may lag behind: Windows moves it in steps of the system timer (10 to
// 16 ms; about 16 under Wine); off Windows it is exact to the millisecond.
#ifdef _WIN32
constexpr DWORD kTickStep = 17;
#else
constexpr DWORD kTickStep = 0;
#endif

TEST(Clock, TickCountAdvancesAtLeastAsLongAsSleep) {
    DWORD before = plat::GetTickCount();
    plat::Sleep(30);
    DWORD elapsed = plat::GetTickCount() - before;  // unsigned: correct across a wrap
    EXPECT_GE(elapsed + kTickStep, 30u);
    EXPECT_LT(elapsed, 10000u);
}

// Sleep(0) only gives up the rest of the time slice: a loop of it sees another thread's work.
TEST(Clock, SleepZeroReturnsAndLetsOtherThreadsRun) {
    std::atomic<bool> done{false};
    std::thread worker([&] { done = true; });
    long long turns = 0;
    for (; !done && turns < 100'000'000; ++turns)
        plat::Sleep(0);
    EXPECT_TRUE(done);
    worker.join();
}

}  // namespace
