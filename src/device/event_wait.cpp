// The device port's wait for an interrupt event (a button press).
#include <algorithm>
#include <cstring>

#include "device/overlapped.h"
#include "device/port.h"
#include "diag/log.h"
#include "diag/settings.h"

namespace kvarn {

namespace {

constexpr const char* kGetEventLine = "        *** IOCTL_WAIT_ON_DEVICE_EVENT : Get Event! ";
constexpr const char* kCancelLine = "        *** IOCTL_WAIT_ON_DEVICE_EVENT : Cancel. ";
constexpr const char* kStubEventValue = "stubButtonEvent";
constexpr DWORD kStubPollMs = 1000;
// The stub's event: four bytes, the fourth non-zero while a button event is pending.
constexpr DWORD kStubEventSize = 4;
constexpr BYTE kNoStubEvent[kStubEventSize] = {0x04, 0x00, 0x00, 0x00};

}  // namespace

bool CDevicePort::enterEventWait(PortVariant variant, WaitTarget& target) {
    std::lock_guard<std::mutex> state(m_stateMutex);
    if (m_closing || !isOpen())
        return false;
    target.device = deviceHandle();
    if (const PortCalls* calls = loadedCalls(variant))
        target.calls = *calls;
    ++m_pendingWaits;
    return true;
}

void CDevicePort::leaveEventWait() {
    std::lock_guard<std::mutex> state(m_stateMutex);
    if (--m_pendingWaits == 0)
        m_waitsLeft.notify_all();
}

void CDevicePort::endEventWaits() {
    std::unique_lock<std::mutex> state(m_stateMutex);
    m_closing = true;
    plat::SetEvent(m_hCloseEvent);
    m_waitsLeft.wait(state, [this] { return m_pendingWaits == 0; });
}

BOOL CDevicePort::waitOnDeviceEvent(HANDLE abortEvent, void* buffer, DWORD bufferSize,
                                    DWORD* transferred) {
    if (!transferred || !buffer)
        return FALSE;
    const PortVariant variant = currentPortVariant();
    WaitTarget target;
    if (!enterEventWait(variant, target))
        return FALSE;
    CKvarnLog& log = libraryLog();
    DWORD count = 0;
    log.line(kPortLevel, "        == IOCTL_WAIT_ON_DEVICE_EVENT ==");
    log.line(kPortLevel, " ");

    WaitOutcome outcome{FALSE, false};
    if (variant == PortVariant::kStub) {
        // The stub's event is four bytes; a smaller buffer cannot take it.
        if (bufferSize >= kStubEventSize) {
            outcome = pollStubEvent(abortEvent, static_cast<BYTE*>(buffer), &count);
        }
    } else if (!target.calls) {
        callsFor(variant, "IOCTL_WAIT_ON_DEVICE_EVENT");  // writes why
    } else {
        outcome = awaitDeviceEvent(target, abortEvent, buffer, bufferSize, &count);
    }
    if (outcome.cancelled || !outcome.result)
        count = 0;
    if (!outcome.cancelled)
        logEventSize(outcome.result, buffer, bufferSize, count);

    // A count beyond the buffer (a misbehaving filter) is logged above but never passed on.
    count = std::min(count, bufferSize);
    *transferred = count;
    if (outcome.result && count > 0 && bufferSize >= kStubEventSize && log.mirovel()) {
        ++static_cast<BYTE*>(buffer)[3];
    }
    leaveEventWait();
    return outcome.result;
}

// Polls the registry value that stands in for the interrupt channel, once a second, until it
// holds an event or the wait is aborted.
CDevicePort::WaitOutcome CDevicePort::pollStubEvent(HANDLE abortEvent, BYTE* buffer, DWORD* count) {
    CKvarnLog& log = libraryLog();
    // The port's cancel and close events end a stub wait too, so that neither unloading nor a
    // close waits on it.
    const HANDLE waitSet[3] = {abortEvent, m_hCancelEvent, m_hCloseEvent};
    for (;;) {
        const DWORD waitResult = m_time->waitForMultipleObjects(3, waitSet, FALSE, kStubPollMs);
        if (waitResult != WAIT_TIMEOUT) {
            *count = 0;
            if (isSignal(waitResult, 3))
                log.lastError(kCancelLine);
            return {TRUE, true};
        }
        std::memcpy(buffer, kNoStubEvent, kStubEventSize);
        // Only the first four bytes of the value count, whatever its length.
        auto value = readRegistryBinary(log.stubKey(), kStubEventValue);
        if (!value)
            continue;
        std::memcpy(buffer, value->data(), std::min<size_t>(value->size(), kStubEventSize));
        if (buffer[3] == 0)
            continue;
        *count = kStubEventSize;
        writeRegistryBinary(log.stubKey(), kStubEventValue, kNoStubEvent, kStubEventSize);
        log.error("%s", kGetEventLine);
        return {TRUE, false};
    }
}

CDevicePort::WaitOutcome CDevicePort::awaitDeviceEvent(const WaitTarget& target, HANDLE abortEvent,
                                                       void* buffer, DWORD bufferSize,
                                                       DWORD* count) {
    CKvarnLog& log = libraryLog();
    const PortCalls& calls = *target.calls;
    TransferEvent event;
    if (!event.get())
        return {FALSE, false};
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (calls.deviceIoControl(target.device, protocol::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0,
                              buffer, bufferSize, count, &overlapped)) {
        log.error("%s", kGetEventLine);
        return {TRUE, false};
    }
    // The close event stands last, after the three objects of the wait.
    const HANDLE waitSet[4] = {event.get(), m_hCancelEvent, abortEvent, m_hCloseEvent};
    while (isPending(plat::GetLastError())) {
        const DWORD waitResult = m_time->waitForMultipleObjects(4, waitSet, FALSE, INFINITE);
        if (waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED_0) {
            if (calls.getOverlappedResult(target.device, &overlapped, count, FALSE)) {
                log.error("%s", kGetEventLine);
                return {TRUE, false};
            }
            continue;
        }
        // The cancel event, the caller's abort, a close, or a wait that failed.
        const WaitOutcome cancelled{calls.cancelIo(target.device), true};
        drainCancelled(calls, target.device, overlapped, nullptr);
        if (isSignal(waitResult, 4))
            log.lastError(kCancelLine);
        return cancelled;
    }
    return {FALSE, false};
}

void CDevicePort::logEventSize(BOOL result, const void* buffer, DWORD bufferSize, DWORD count) {
    CKvarnLog& log = libraryLog();
    if (!result) {
        log.error("        ***** ERROR ***** IOCTL_WAIT_ON_DEVICE_EVENT failed. bret = FALSE");
    } else if (count == bufferSize) {
        log.line(kPortLevel, "        dwBytes=%d, dwActualBytes=%d", static_cast<int>(bufferSize),
                 static_cast<int>(count));
        log.hexDump(kPortLevel, buffer, count, "        >> ");
    } else {
        log.error(
            "        ***** ERROR ***** IOCTL_WAIT_ON_DEVICE_EVENT dwBytes=%d, dwActualBytes=%d",
            static_cast<int>(bufferSize), static_cast<int>(count));
        if (count < bufferSize)
            log.hexDump(buffer, count, "        >> ");
    }
}

}  // namespace kvarn
