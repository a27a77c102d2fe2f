#include "device/scanner.h"

#include <algorithm>

#include "diag/log.h"
#include "protocol/commands.h"

using namespace kvarn::protocol;

namespace {

constexpr uint16_t kLibrarySenseKey = 4;

bool isAnyBusy(uint16_t status) {
    return status == STATUS_BUSY || status == STATUS_BUSY_STILOOP;
}

bool isScanBusy(uint16_t status) {
    return status == STATUS_BUSY_STILOOP;
}

bool neverBusy(uint16_t) {
    return false;
}

}  // namespace

CScanner::CScanner() = default;

CScanner::~CScanner() = default;

BOOL CScanner::Scanner_Open(const char* devicePath, HANDLE* handle) {
    return m_port.Open(devicePath, handle);
}

BOOL CScanner::Scanner_Close() {
    return m_port.Close();
}

BOOL CScanner::Scanner_WaitOnDeviceEvent(HANDLE abortEvent, void* buffer, DWORD bufferSize,
                                         DWORD* transferred) {
    return m_port.WaitOnDeviceEvent(abortEvent, buffer, bufferSize, transferred);
}

void CScanner::SetLibraryCheckCondition(const char* reason) {
    kvarn::KvarnLog().error("    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. %s",
                            reason);
    SetResult(STATUS_CHECKCONDITION, kLibrarySenseKey, 0, 0);
}

bool CScanner::ReadStatusPhase() {
    BYTE status[kStatusLength] = {};
    DWORD count = 0;
    if (!m_port.Read(status, kStatusLength, &count) || count != kStatusLength) {
        SetResult(STATUS_IOERROR, 0, 0, 0);
        return false;
    }
    m_result.status = status[0];
    m_result.statusFlags = status[1] & kStatusFlagsMask;
    m_result.paperFlag = (status[1] & kPaperPresent) != 0 ? 1 : 0;
    return true;
}

void CScanner::Scanner_Command2(uint8_t opcode, int direction, void* pData, DWORD dwLength,
                                DWORD* lpdwTransferred) {
    SetResult(STATUS_GOOD, 0, 0, 0);
    if (lpdwTransferred)
        *lpdwTransferred = 0;
    if (!m_port.ControlRequest(opcode, kStatusLength, dwLength)) {
        SetResult(STATUS_IOERROR, 0, 0, 0);
        return;
    }
    if (!ReadStatusPhase())
        return;
    if (m_result.status != STATUS_GOOD || direction == kNoData)
        return;
    if (!pData || dwLength == 0) {
        SetResult(STATUS_INVALIDPARAM, 0, 0, 0);
        return;
    }
    DWORD count = 0;
    const BOOL moved = direction == kDataIn ? m_port.Read(pData, dwLength, &count)
                                            : m_port.Write(pData, dwLength, &count);
    if (!moved) {
        SetResult(STATUS_IOERROR, 0, 0, 0);
        return;
    }
    if (lpdwTransferred) {
        // A count beyond the buffer would send the caller past its end.
        *lpdwTransferred = std::min(count, dwLength);
        return;
    }
    if (count != dwLength) {
        SetLibraryCheckCondition("Scanner_Command2() : Acquired data is not enough.");
    }
}

void CScanner::RequestSense() {
    SetResult(STATUS_GOOD, 0, 0, 0);
    BYTE sense[kSenseLength] = {};
    if (!m_port.ControlRequest(kOpRequestSense, kStatusLength, kSenseLength)) {
        SetResult(STATUS_IOERROR, 0, 0, 0);
    } else if (ReadStatusPhase() && m_result.status == STATUS_GOOD) {
        DWORD count = 0;
        if (!m_port.Read(sense, kSenseLength, &count)) {
            SetResult(STATUS_IOERROR, 0, 0, 0);
        } else if (count != kSenseLength) {
            SetLibraryCheckCondition("Scanner_Command2() : Acquired data is not enough.");
        }
    }
    if (m_result.status == STATUS_GOOD) {
        SetResult(STATUS_CHECKCONDITION, sense[kSenseKeyByte] & kSenseKeyMask,
                  sense[kSenseCodeByte], sense[kSenseQualifierByte]);
    } else {
        SetLibraryCheckCondition("Request Sense failed.");
    }
}

void CScanner::SendWithRetry(BusyTest isBusy, uint8_t opcode, int direction, void* data,
                             DWORD length, DWORD* transferred) {
    Scanner_Command2(opcode, direction, data, length, transferred);
    for (int retries = 0; isBusy(m_result.status); ++retries) {
        if (retries >= kMaxBusyRetries) {
            SetLibraryCheckCondition("STATUS_BUSY_STILOOP still continues.");
            break;
        }
        m_port.Time().Sleep(kBusyPauseMs);
        Scanner_Command2(opcode, direction, data, length, transferred);
    }
    // A CHECK CONDITION the library made carries a sense key; only the device's has none.
    if (m_result.status == STATUS_CHECKCONDITION && m_result.senseKey == 0)
        RequestSense();
}

void CScanner::CommandWithBusyRetry(uint8_t opcode, int direction, void* data, DWORD length,
                                    DWORD* transferred) {
    SendWithRetry(isAnyBusy, opcode, direction, data, length, transferred);
}

void CScanner::CommandWithScanBusyRetry(uint8_t opcode, int direction, void* data, DWORD length,
                                        DWORD* transferred) {
    SendWithRetry(isScanBusy, opcode, direction, data, length, transferred);
}

void CScanner::CommandOnce(uint8_t opcode, int direction, void* data, DWORD length,
                           DWORD* transferred) {
    SendWithRetry(neverBusy, opcode, direction, data, length, transferred);
}

void CScanner::CopyResultTo(SCANLIBParam* block) const {
    if (!block)
        return;
    block->status = m_result.status;
    block->senseKey = m_result.senseKey;
    block->senseCode = m_result.senseCode;
    block->senseQualifier = m_result.senseQualifier;
    block->reserved1e0[0] = m_result.reserved[0];
    block->reserved1e0[1] = m_result.reserved[1];
}

void CScanner::SetResult(uint16_t status, uint16_t key, uint16_t code, uint16_t qualifier) {
    m_result.status = status;
    m_result.senseKey = key;
    m_result.senseCode = code;
    m_result.senseQualifier = qualifier;
}
