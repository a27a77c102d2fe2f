// A module for the loading tests: one export, and a way to ask the module for its own handle.
#include "platform/platform.h"

#ifdef _WIN32
#define KVARN_TEST_EXPORT __declspec(dllexport)
#else
#define KVARN_TEST_EXPORT KVARN_EXPORT
#endif

extern "C" {

KVARN_TEST_EXPORT int kvarnTestModuleAnswer() {
    return 42;
}

KVARN_TEST_EXPORT HMODULE kvarnTestModuleSelf() {
    HMODULE self = nullptr;
    plat::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&kvarnTestModuleAnswer), &self);
    return self;
}

}  // extern "C"
