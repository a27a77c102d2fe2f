// Windows: the few plat:: calls that are not the system function of the same name, and where
// the test hooks are found.
#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace plat {

// Paths the library builds are already in the form Windows takes.
std::string toNativePath(const char* windowsPath) {
    return windowsPath ? windowsPath : "";
}

FILE* fopen(const char* windowsPath, const char* mode) {
    return std::fopen(windowsPath, mode);
}

// Marked deprecated by newer SDKs; the library wants exactly what it reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
BOOL GetVersionExA(OSVERSIONINFOA* info) {
    return ::GetVersionExA(info);
}
#pragma GCC diagnostic pop

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name) {
    if (testing::allocationRefused(testing::kEvent, 0))
        return nullptr;
    return ::CreateEventA(attributes, manualReset, initialState, name);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId) {
    if (testing::Hooks* hooks = testing::processHooks()) {
        if (auto hook = hooks->createThread.load(std::memory_order_acquire))
            return hook(attributes, stackSize, start, parameter, creationFlags, threadId);
    }
    return ::CreateThread(attributes, stackSize, start, parameter, creationFlags, threadId);
}

}  // namespace plat

namespace plat::testing {

// Every module has its own copy of this layer; all of them use the hooks a test program exports
// (test_hooks.cpp), found once.
Hooks* processHooks() {
    static Hooks* const hooks = reinterpret_cast<Hooks*>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA(nullptr), "KvarnPlatformTestHooks")));
    return hooks;
}

}  // namespace plat::testing
