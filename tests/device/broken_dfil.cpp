// A device-filter library of the right name that lacks one entry point of each variant
// (DFilCancelIo and stubWriteFile). The port must refuse it without calling what is missing.
#include "device/device_filter_api.h"

#ifdef _WIN32
#define BROKEN_ENTRY extern "C" __declspec(dllexport)
#else
#define BROKEN_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace {
BOOL refuse() {
    plat::SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
}  // namespace

BROKEN_ENTRY HANDLE WINAPI DFilCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                          HANDLE) {
    return INVALID_HANDLE_VALUE;
}
BROKEN_ENTRY BOOL WINAPI DFilCloseHandle(HANDLE) {
    return refuse();
}
BROKEN_ENTRY BOOL WINAPI DFilDeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                             LPOVERLAPPED) {
    return refuse();
}
BROKEN_ENTRY BOOL WINAPI DFilGetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) {
    return refuse();
}
BROKEN_ENTRY BOOL WINAPI DFilReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return refuse();
}
BROKEN_ENTRY BOOL WINAPI DFilWriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return refuse();
}
BROKEN_ENTRY HANDLE WINAPI stubCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                          HANDLE) {
    return INVALID_HANDLE_VALUE;
}
BROKEN_ENTRY BOOL WINAPI stubCloseHandle(HANDLE) {
    return refuse();
}
BROKEN_ENTRY BOOL WINAPI stubDeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                             LPOVERLAPPED) {
    return refuse();
}
BROKEN_ENTRY BOOL WINAPI stubReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return refuse();
}
