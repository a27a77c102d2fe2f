// A module for the loading tests: one export, and a way to ask the module for its own handle.
#include "platform/platform.h"

extern "C" {

KVARN_PLATFORM_API int kvarnTestModuleAnswer() {
    return 42;
}

KVARN_PLATFORM_API HMODULE kvarnTestModuleSelf() {
    HMODULE self = nullptr;
    plat::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&kvarnTestModuleAnswer), &self);
    return self;
}

}  // extern "C"
