// A device-filter library of the right name that lacks one entry point of each variant
// (DFilCancelIo and stubWriteFile). The port must refuse it without calling what is missing.
#include "protocol/entry_points.h"

namespace {
BOOL refuse() {
    plat::SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
}  // namespace

extern "C" {

KVARN_EXPORT HANDLE WINAPI DFilCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                          HANDLE) {
    return INVALID_HANDLE_VALUE;
}
KVARN_EXPORT BOOL WINAPI DFilCloseHandle(HANDLE) {
    return refuse();
}
KVARN_EXPORT BOOL WINAPI DFilDeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                             LPOVERLAPPED) {
    return refuse();
}
KVARN_EXPORT BOOL WINAPI DFilGetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) {
    return refuse();
}
KVARN_EXPORT BOOL WINAPI DFilReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return refuse();
}
KVARN_EXPORT BOOL WINAPI DFilWriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return refuse();
}
KVARN_EXPORT HANDLE WINAPI stubCreateFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                          HANDLE) {
    return INVALID_HANDLE_VALUE;
}
KVARN_EXPORT BOOL WINAPI stubCloseHandle(HANDLE) {
    return refuse();
}
KVARN_EXPORT BOOL WINAPI stubDeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                             LPOVERLAPPED) {
    return refuse();
}
KVARN_EXPORT BOOL WINAPI stubReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return refuse();
}

}  // extern "C"
