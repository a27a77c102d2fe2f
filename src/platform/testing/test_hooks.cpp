// The test side of the platform seam: where the hooks live and how a test sets them.
#include "platform/test_hooks.h"

#ifdef _WIN32
// Each module links its own copy of the platform layer; every copy finds the hooks here, in the
// test program's exports (platform_win32.cpp).
extern "C" __declspec(dllexport) plat::testing::Hooks KvarnPlatformTestHooks;
plat::testing::Hooks KvarnPlatformTestHooks;
#endif

namespace plat::testing {

namespace {

HANDLE failThreadCreation(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                          LPDWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// The countdown of the one FailAllocationAfter alive; allocations of other threads count too.
struct AllocationCountdown {
    std::atomic<bool> active{false};
    std::atomic<unsigned> kinds{0};
    std::atomic<unsigned> failing{0};
    std::atomic<unsigned> counted{0};
    std::atomic<unsigned> failedKind{0};
    std::atomic<size_t> failedBytes{0};
};

AllocationCountdown g_countdown;

bool countAllocation(Allocation kind, size_t bytes) {
    if (!g_countdown.active.load(std::memory_order_acquire) ||
        !(g_countdown.kinds.load(std::memory_order_relaxed) & kind))
        return false;
    const unsigned index = g_countdown.counted.fetch_add(1, std::memory_order_acq_rel);
    if (index != g_countdown.failing.load(std::memory_order_relaxed))
        return false;
    g_countdown.failedBytes.store(bytes, std::memory_order_relaxed);
    g_countdown.failedKind.store(kind, std::memory_order_release);
    return true;
}

}  // namespace

void setCreateThreadHook(CreateThreadHook hook) {
#ifdef _WIN32
    KvarnPlatformTestHooks.createThread.store(hook, std::memory_order_release);
#else
    processHooks()->createThread.store(hook, std::memory_order_release);
#endif
}

void setAllocationHook(AllocationHook hook) {
#ifdef _WIN32
    KvarnPlatformTestHooks.allocation.store(hook, std::memory_order_release);
#else
    processHooks()->allocation.store(hook, std::memory_order_release);
#endif
}

FailAllocationAfter::FailAllocationAfter(unsigned n, unsigned kinds) {
    g_countdown.kinds.store(kinds, std::memory_order_relaxed);
    g_countdown.failing.store(n, std::memory_order_relaxed);
    g_countdown.counted.store(0, std::memory_order_relaxed);
    g_countdown.failedKind.store(0, std::memory_order_relaxed);
    g_countdown.active.store(true, std::memory_order_release);
    setAllocationHook(&countAllocation);
}

FailAllocationAfter::~FailAllocationAfter() {
    setAllocationHook(nullptr);
    g_countdown.active.store(false, std::memory_order_release);
}

bool FailAllocationAfter::hit() const {
    return g_countdown.failedKind.load(std::memory_order_acquire) != 0;
}

Allocation FailAllocationAfter::failedKind() const {
    return static_cast<Allocation>(g_countdown.failedKind.load(std::memory_order_acquire));
}

size_t FailAllocationAfter::failedBytes() const {
    return hit() ? g_countdown.failedBytes.load(std::memory_order_relaxed) : 0;
}

bool freeStoreAllocationFails(size_t bytes) {
    return countAllocation(kFreeStore, bytes);
}

NoNewThreads::NoNewThreads() {
    setCreateThreadHook(&failThreadCreation);
}

NoNewThreads::~NoNewThreads() {
    setCreateThreadHook(nullptr);
}

}  // namespace plat::testing
