// The library's command exports and its one scanner object.
#include "api/export.h"
#include "api/scan_device.h"
#include "diag/log.h"
#include "kvarn/scanlib.h"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded.
CScanDevice g_scanDevice;

IScanDevice& scanDevice() {
    return g_scanDevice;
}

#ifndef _WIN32
// The process-attach notification: after the objects above are constructed (definition order
// within this file), the log reads its settings.
struct ProcessAttach {
    ProcessAttach() {
        HMODULE self = nullptr;
        plat::GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&scanDevice), &self);
        kvarn::KvarnLog().configure(self);
    }
} g_processAttach;
#endif

}  // namespace

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        kvarn::KvarnLog().configure(instance);
    return TRUE;
}
#endif

extern "C" {

KVARN_EXPORT int TarskSCANLIB(short command, SCANLIBParam* param) {
    g_scanDevice.LowerTarskSCANLIB(command, param);
    return 0;
}

KVARN_EXPORT BOOL openDevice(const char* devicePath, HANDLE* handle) {
    return scanDevice().fOpenDevice(devicePath, handle);
}

KVARN_EXPORT BOOL closeDevice(HANDLE handle) {
    return scanDevice().fCloseDevice(handle);
}

KVARN_EXPORT BOOL waitOnDevice(HANDLE abortEvent, void* buffer, DWORD bufferSize,
                               DWORD* transferred) {
    return scanDevice().fWaitOnDevice(abortEvent, buffer, bufferSize, transferred);
}

}  // extern "C"
