// The device-filter and stub entry points, with the signatures of the Windows functions of the
// same names. Stub calls never pend: the library calls them without an OVERLAPPED record.
#include "platform/platform.h"
#include "sim_device.h"

using kvarn::sim::SimDevice;
using kvarn::sim::Via;

extern "C" {

// The access, sharing and creation arguments are ignored. A null or empty name, or a configured
// open error, gives INVALID_HANDLE_VALUE with the last error set.
KVARN_EXPORT HANDLE WINAPI DFilCreateFile(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                                          DWORD, DWORD, HANDLE) {
    return SimDevice::instance().createFile(fileName);
}

// Transfers still pending on the handle are ended as cancelled first, whichever thread started
// them.
KVARN_EXPORT BOOL WINAPI DFilCloseHandle(HANDLE handle) {
    return SimDevice::instance().closeHandle(handle);
}

// Via::kFilter has the handle checked and lets a call with an OVERLAPPED record pend. It then
// returns FALSE with ERROR_IO_PENDING, and the output buffer and record must stay valid until the
// transfer ends.
KVARN_EXPORT BOOL WINAPI DFilDeviceIoControl(HANDLE device, DWORD code, LPVOID input,
                                             DWORD inputSize, LPVOID output, DWORD outputSize,
                                             LPDWORD returned, LPOVERLAPPED overlapped) {
    return SimDevice::instance().deviceIoControl(Via::kFilter, device, code, input, inputSize,
                                                 output, outputSize, returned, overlapped);
}

// Without `wait`, a transfer still under way gives ERROR_IO_INCOMPLETE instead of blocking.
KVARN_EXPORT BOOL WINAPI DFilGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped,
                                                 LPDWORD transferred, BOOL wait) {
    return SimDevice::instance().getOverlappedResult(file, overlapped, transferred, wait);
}

// Succeeds even when the calling thread has nothing pending on the handle.
KVARN_EXPORT BOOL WINAPI DFilCancelIo(HANDLE file) {
    return SimDevice::instance().cancelIo(file);
}

// What a read returns depends on the command's phase: first its status, then its data if the
// status was good.
KVARN_EXPORT BOOL WINAPI DFilReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD transferred,
                                      LPOVERLAPPED overlapped) {
    return SimDevice::instance().readFile(Via::kFilter, file, buffer, bytes, transferred,
                                          overlapped);
}

KVARN_EXPORT BOOL WINAPI DFilWriteFile(HANDLE file, LPCVOID buffer, DWORD bytes,
                                       LPDWORD transferred, LPOVERLAPPED overlapped) {
    return SimDevice::instance().writeFile(Via::kFilter, file, buffer, bytes, transferred,
                                           overlapped);
}

// Shares createFile with the filter entry point, so the handle is registered and works through
// either set.
KVARN_EXPORT HANDLE WINAPI stubCreateFile(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                                          DWORD, DWORD, HANDLE) {
    return SimDevice::instance().createFile(fileName);
}

// Takes no Via, so unlike the stub transfers it refuses a handle that is not open.
KVARN_EXPORT BOOL WINAPI stubCloseHandle(HANDLE handle) {
    return SimDevice::instance().closeHandle(handle);
}

// A stalled command or an event wait with no event queued fails here with ERROR_TIMEOUT.
KVARN_EXPORT BOOL WINAPI stubDeviceIoControl(HANDLE device, DWORD code, LPVOID input,
                                             DWORD inputSize, LPVOID output, DWORD outputSize,
                                             LPDWORD returned, LPOVERLAPPED overlapped) {
    return SimDevice::instance().deviceIoControl(Via::kStub, device, code, input, inputSize, output,
                                                 outputSize, returned, overlapped);
}

// Blocks the calling thread for as long as the model delays its data.
KVARN_EXPORT BOOL WINAPI stubReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD transferred,
                                      LPOVERLAPPED overlapped) {
    return SimDevice::instance().readFile(Via::kStub, file, buffer, bytes, transferred, overlapped);
}

KVARN_EXPORT BOOL WINAPI stubWriteFile(HANDLE file, LPCVOID buffer, DWORD bytes,
                                       LPDWORD transferred, LPOVERLAPPED overlapped) {
    return SimDevice::instance().writeFile(Via::kStub, file, buffer, bytes, transferred,
                                           overlapped);
}

}  // extern "C"
