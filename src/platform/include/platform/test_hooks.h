// A seam for tests: a platform call replaced for the whole process, in every module that calls
// it (the library, the simulator, the test program), as a wrapper that overrides one call.
// Test-only: reached through kvarn_platform_test_hooks, which only tests link; callers of the
// library have no way to it. Unset, a hooked call costs a load and a test.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/platform.h"

namespace plat::testing {

// Stands in for CreateThread, with its arguments and results.
using CreateThreadHook = HANDLE (*)(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                    LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                    DWORD creationFlags, LPDWORD threadId);

// What a test can make the system refuse, one bit each.
enum Allocation : unsigned {
    kGlobalMemory = 1u << 0,  // GlobalAlloc
    kEvent = 1u << 1,         // CreateEventA: a handle the system has no room for
    kFreeStore = 1u << 2,     // operator new (std::nothrow), as the test program counts it
};
inline constexpr unsigned kEveryAllocation = kGlobalMemory | kEvent | kFreeStore;

// Asked before each allocation of `kind` and size (0 for an event): true makes it fail.
using AllocationHook = bool (*)(Allocation kind, size_t bytes);

// The calls a test replaced; null where the system's call runs.
struct Hooks {
    std::atomic<CreateThreadHook> createThread{nullptr};
    std::atomic<AllocationHook> allocation{nullptr};
};

// The process's hooks, or null where no test program provides them (Windows: a program without
// kvarn_platform_test_hooks). For the platform layer's own calls.
KVARN_EXPORT Hooks* processHooks();

// For the platform layer's allocating calls: true, with ERROR_NOT_ENOUGH_MEMORY as the last
// error, when a test makes this one fail. The call then returns its failure value.
inline bool allocationRefused(Allocation kind, size_t bytes) {
    Hooks* hooks = processHooks();
    AllocationHook hook = hooks ? hooks->allocation.load(std::memory_order_acquire) : nullptr;
    if (!hook || !hook(kind, bytes))
        return false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}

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

// Sets the allocation hook of every module (nullptr: no allocation fails). Owned by the test's
// thread, as setCreateThreadHook.
void setAllocationHook(AllocationHook hook);

// For its lifetime, counts the allocations of the kinds in `kinds` (Allocation bits), in every
// thread, and makes the one numbered `n` (0: the first) fail with ERROR_NOT_ENOUGH_MEMORY, as
// when the system has no memory left at that moment; those before and after it succeed. One at
// a time.
class FailAllocationAfter {
  public:
    explicit FailAllocationAfter(unsigned n, unsigned kinds = kEveryAllocation);
    ~FailAllocationAfter();
    FailAllocationAfter(const FailAllocationAfter&) = delete;
    FailAllocationAfter& operator=(const FailAllocationAfter&) = delete;

    // Whether allocation `n` was made (and failed), its kind and size.
    bool hit() const;
    Allocation failedKind() const;
    size_t failedBytes() const;
};

// For a test program's replacement of operator new (std::nothrow): true when this allocation is
// to fail. Counts as kFreeStore while a FailAllocationAfter is alive; false otherwise.
bool freeStoreAllocationFails(size_t bytes);

}  // namespace plat::testing
