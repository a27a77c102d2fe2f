// A seam for tests: a platform call replaced for the whole process, in every module that calls
// it (the library, the simulator, the test program), as a wrapper that overrides one call.
// Test-only: reached through kvarn_platform_test_hooks, which only tests link; callers of the
// library have no way to it. Unset, a hooked call costs a load and a test.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace plat::testing {

// Stands in for CreateThread, with its arguments and results.
using CreateThreadHook = HANDLE (*)(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                    LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                    DWORD creationFlags, LPDWORD threadId);

// The calls a test replaced; null where the system's call runs.
struct Hooks {
    std::atomic<CreateThreadHook> createThread{nullptr};
};

// The process's hooks, or null where no test program provides them (Windows: a program without
// kvarn_platform_test_hooks). For the platform layer's own calls.
KVARN_EXPORT Hooks* processHooks();

// Replaces CreateThread in every module (nullptr restores the system's). Owned by the test's
// thread: call it while no other thread makes threads.
void setCreateThreadHook(CreateThreadHook hook);

// For its lifetime, CreateThread fails with ERROR_NOT_ENOUGH_MEMORY, as when the system has no
// room for another thread.
class NoNewThreads {
  public:
    NoNewThreads();
    ~NoNewThreads();
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;
};

}  // namespace plat::testing
