#include "api/scan_device.h"

#include "diag/log.h"

CScanDevice::CScanDevice() = default;

CScanDevice::~CScanDevice() = default;

BOOL CScanDevice::fOpenDevice(const char* devicePath, HANDLE* handle) {
    return Scanner_Open(devicePath, handle);
}

// Whatever handle is passed, the object's own port is closed.
BOOL CScanDevice::fCloseDevice(HANDLE) {
    return Scanner_Close();
}

BOOL CScanDevice::fWaitOnDevice(HANDLE abortEvent, void* buffer, DWORD bufferSize,
                                DWORD* transferred) {
    return Scanner_WaitOnDeviceEvent(abortEvent, buffer, bufferSize, transferred);
}

void CScanDevice::fInitializeSCANLIB() {}

void CScanDevice::ReportUnavailable(const char* operation) {
    SetResult(STATUS_IOERROR, 0, 0, 0);
    CopyResultTo(m_pParam);
    kvarn::KvarnLog().error("    ***** ERROR ***** %s() : not available in this build.", operation);
}
