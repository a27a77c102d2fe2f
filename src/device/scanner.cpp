#include "device/scanner.h"

#include <algorithm>

#include "diag/log.h"
#include "protocol/commands.h"

namespace kvarn {

using namespace protocol;

namespace {

// The result words are independent atomics: no order between them is promised.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The busy tests are the only difference between the three command methods; sendWithRetry applies
// the chosen one to the status after every send.
bool isAnyBusy(uint16_t status) {
    return status == STATUS_BUSY || status == STATUS_BUSY_STILOOP;
}

bool isScanBusy(uint16_t status) {
    return status == STATUS_BUSY_STILOOP;
}

// Keeps the retry loop from running at all, so the command is sent once, while the sense step
// after the loop still applies.
bool neverBusy(uint16_t) {
    return false;
}

}  // namespace

CScanner::CScanner() = default;

// Runs after the derived scanner object's members: its scan session has stopped the acquisition
// thread (or, on Windows, the thread has left before the library could unload), so no read
// writes the raw-data file again once it is deleted. The port's cancel event follows (m_port).
CScanner::~CScanner() {
    deleteRawDataFile();
}

BOOL CScanner::Scanner_Open(const char* devicePath, HANDLE* handle) {
    return m_port.open(devicePath, handle);
}

BOOL CScanner::Scanner_Close() {
    return m_port.close();
}

BOOL CScanner::waitOnDeviceEvent(HANDLE abortEvent, void* buffer, DWORD bufferSize,
                                 DWORD* transferred) {
    return m_port.waitOnDeviceEvent(abortEvent, buffer, bufferSize, transferred);
}

void CScanner::setLibraryCheckCondition(const std::string& reason, uint16_t key, uint16_t code,
                                        const char* indent) {
    libraryLog().error("%s***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. %s", indent,
                       reason.c_str());
    setResult(STATUS_CHECKCONDITION, key, code, 0);
}

bool CScanner::readStatusPhase() {
    BYTE status[kStatusLength] = {};
    DWORD count = 0;
    // The count is compared here because the port reports a short transfer as success.
    if (!m_port.read(status, kStatusLength, &count) || count != kStatusLength) {
        setResult(STATUS_IOERROR, 0, 0, 0);
        return false;
    }
    // A status byte in the library's own range cannot be told from the library's codes: 245
    // would keep a caller polling for a transfer that never becomes ready.
    if (status[0] >= STATUS_MEMORYERROR) {
        libraryLog().error("    ***** ERROR ***** the device answered status %02Xh", status[0]);
        setResult(STATUS_IOERROR, 0, 0, 0);
        return false;
    }
    // The sense words are not touched here; they keep the zeros that the caller stored before the
    // command.
    m_result.status.store(status[0], kRelaxed);
    m_result.statusFlags.store(status[1] & kStatusFlagsMask, kRelaxed);
    m_result.paperFlag.store((status[1] & kPaperPresent) != 0 ? 1 : 0, kRelaxed);
    return true;
}

void CScanner::Scanner_Command2(uint8_t opcode, CommandDirection direction, void* pData,
                                DWORD dwLength, DWORD* lpdwTransferred) {
    std::lock_guard<std::recursive_mutex> oneCommand(m_commandMutex);
    setResult(STATUS_GOOD, 0, 0, 0);
    if (lpdwTransferred)
        *lpdwTransferred = 0;
    if (!m_port.controlRequest(opcode, kStatusLength, dwLength)) {
        setResult(STATUS_IOERROR, 0, 0, 0);
        return;
    }
    if (!readStatusPhase())
        return;
    if (getStatus() != STATUS_GOOD || direction == CommandDirection::kNoData)
        return;
    if (!pData || dwLength == 0) {
        setResult(STATUS_INVALIDPARAM, 0, 0, 0);
        return;
    }
    DWORD count = 0;
    const BOOL moved = direction == CommandDirection::kDataIn
                           ? m_port.read(pData, dwLength, &count)
                           : m_port.write(pData, dwLength, &count);
    if (!moved) {
        setResult(STATUS_IOERROR, 0, 0, 0);
        return;
    }
    if (lpdwTransferred) {
        // A count beyond the buffer would send the caller past its end.
        *lpdwTransferred = std::min(count, dwLength);
        return;
    }
    if (count != dwLength) {
        setLibraryCheckCondition("Scanner_Command2() : Acquired data is not enough.");
    }
}

void CScanner::RequestSense() {
    std::lock_guard<std::recursive_mutex> oneCommand(m_commandMutex);
    setResult(STATUS_GOOD, 0, 0, 0);
    BYTE sense[kSenseLength] = {};
    if (!m_port.controlRequest(kOpRequestSense, kStatusLength, kSenseLength)) {
        setResult(STATUS_IOERROR, 0, 0, 0);
    } else if (readStatusPhase() && getStatus() == STATUS_GOOD) {
        DWORD count = 0;
        if (!m_port.read(sense, kSenseLength, &count)) {
            setResult(STATUS_IOERROR, 0, 0, 0);
        } else if (count != kSenseLength) {
            setLibraryCheckCondition("Scanner_Command2() : Acquired data is not enough.");
        }
    }
    if (getStatus() == STATUS_GOOD) {
        setResult(STATUS_CHECKCONDITION, sense[kSenseKeyByte] & kSenseKeyMask,
                  sense[kSenseCodeByte], sense[kSenseQualifierByte]);
    } else {
        setLibraryCheckCondition("Request Sense failed.");
    }
}

void CScanner::sendWithRetry(BusyTest isBusy, uint8_t opcode, CommandDirection direction,
                             void* data, DWORD length, DWORD* transferred) {
    std::lock_guard<std::recursive_mutex> oneCommand(m_commandMutex);
    Scanner_Command2(opcode, direction, data, length, transferred);
    for (int retries = 0; isBusy(getStatus()); ++retries) {
        if (retries >= kMaxBusyRetries) {
            setLibraryCheckCondition("STATUS_BUSY_STILOOP still continues.");
            break;
        }
        m_port.time().sleep(kBusyPauseMs);
        Scanner_Command2(opcode, direction, data, length, transferred);
    }
    // A CHECK CONDITION the library made carries a sense key; only the device's has none.
    if (getStatus() == STATUS_CHECKCONDITION && getResult().senseKey == 0)
        RequestSense();
}

void CScanner::CommandWithBusyRetry(uint8_t opcode, CommandDirection direction, void* data,
                                    DWORD length, DWORD* transferred) {
    sendWithRetry(isAnyBusy, opcode, direction, data, length, transferred);
}

// Any other status, STATUS_BUSY included, goes back to the caller after that send.
void CScanner::CommandWithScanBusyRetry(uint8_t opcode, CommandDirection direction, void* data,
                                        DWORD length, DWORD* transferred) {
    sendWithRetry(isScanBusy, opcode, direction, data, length, transferred);
}

void CScanner::CommandOnce(uint8_t opcode, CommandDirection direction, void* data, DWORD length,
                           DWORD* transferred) {
    sendWithRetry(neverBusy, opcode, direction, data, length, transferred);
}

CommandResult CScanner::getResult() const {
    CommandResult result;
    result.status = m_result.status.load(kRelaxed);
    result.senseKey = m_result.senseKey.load(kRelaxed);
    result.senseCode = m_result.senseCode.load(kRelaxed);
    result.senseQualifier = m_result.senseQualifier.load(kRelaxed);
    result.statusFlags = m_result.statusFlags.load(kRelaxed);
    result.paperFlag = m_result.paperFlag.load(kRelaxed);
    return result;
}

// Works from one getResult() snapshot. The two reserved words are not tracked by the shared
// result, so the block receives their default, 0.
void CScanner::copyResultTo(SCANLIBParam* block) const {
    if (!block)
        return;
    const CommandResult result = getResult();
    block->status = result.status;
    block->senseKey = result.senseKey;
    block->senseCode = result.senseCode;
    block->senseQualifier = result.senseQualifier;
    block->reserved1e0[0] = result.reserved[0];
    block->reserved1e0[1] = result.reserved[1];
}

// Leaves the status flags and the paper flag alone, so the paper state last reported by the device
// outlives a cleared or failed command.
void CScanner::setResult(uint16_t status, uint16_t key, uint16_t code, uint16_t qualifier) {
    m_result.status.store(status, kRelaxed);
    m_result.senseKey.store(key, kRelaxed);
    m_result.senseCode.store(code, kRelaxed);
    m_result.senseQualifier.store(qualifier, kRelaxed);
}

}  // namespace kvarn
