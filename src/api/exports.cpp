// The library's exports, as KvarnScan.def lists them, and its one scanner object.
#include "api/scan_device.h"
#include "diag/log.h"
#include "ipm/factory.h"
#include "ipm/trace.h"
#include "kvarn/ipm.h"
#include "kvarn/scanlib.h"
#include "platform/attributes.h"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded.
kvarn::CScanDevice g_scanDevice;

kvarn::IScanDevice& scanDevice() {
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
        kvarn::libraryLog().configure(self);
    }
} g_processAttach;
#endif

}  // namespace

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        kvarn::libraryLog().configure(instance);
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

KVARN_EXPORT IIpmImageSource* GetFactoryObject(const char* name) {
    return kvarn::ipm::createFilter(name);
}

KVARN_EXPORT int IPMLogStart(const char* fileName, const char* subKey) {
    return kvarn::ipm::logStart(fileName, subKey);
}

KVARN_EXPORT int IPMRawStart(const char* fileName, const char* subKey) {
    return kvarn::ipm::rawStart(fileName, subKey);
}

}  // extern "C"
