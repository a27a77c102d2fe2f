#include "api/scan_device.h"

#include "diag/log.h"

namespace kvarn {

CScanDevice::CScanDevice() = default;

// The raw-data file goes in ~CScanner, after the session and its acquisition thread.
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
    return waitOnDeviceEvent(abortEvent, buffer, bufferSize, transferred);
}

void CScanDevice::fInitializeSCANLIB() {}

// Writes through m_pParam unchecked, so a command's block must be current.
void CScanDevice::reportUnavailable(const char* operation) {
    m_pParam->status = STATUS_IOERROR;
    libraryLog().error("    ***** ERROR ***** %s() : not available in this build.", operation);
}

}  // namespace kvarn
