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

}  // namespace

void setCreateThreadHook(CreateThreadHook hook) {
#ifdef _WIN32
    KvarnPlatformTestHooks.createThread.store(hook, std::memory_order_release);
#else
    processHooks()->createThread.store(hook, std::memory_order_release);
#endif
}

NoNewThreads::NoNewThreads() {
    setCreateThreadHook(&failThreadCreation);
}

NoNewThreads::~NoNewThreads() {
    setCreateThreadHook(nullptr);
}

}  // namespace plat::testing
