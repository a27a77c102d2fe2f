// The device port's wait for an interrupt event (a button press).
#include <algorithm>
#include <cstring>

#include "device/overlapped.h"
#include "device/port.h"
#include "diag/log.h"
#include "diag/settings.h"

using kvarn::KvarnLog;
using kvarn::PortCalls;
using kvarn::PortVariant;

namespace {

constexpr const char* kGetEventLine = "        *** IOCTL_WAIT_ON_DEVICE_EVENT : Get Event! ";
constexpr const char* kCancelLine = "        *** IOCTL_WAIT_ON_DEVICE_EVENT : Cancel. ";
constexpr const char* kStubEventValue = "stubButtonEvent";
constexpr DWORD kStubPollMs = 1000;
// The stub's event: four bytes, the fourth non-zero while a button event is pending.
constexpr DWORD kStubEventSize = 4;
constexpr BYTE kNoStubEvent[kStubEventSize] = {0x04, 0x00, 0x00, 0x00};

}  // namespace

bool CDevicePort::EnterEventWait(PortVariant variant, WaitTarget& target) {
    std::lock_guard<std::mutex> state(m_stateMutex);
    if (m_closing || !IsOpen())
        return false;
    target.device = DeviceHandle();
    if (const PortCalls* calls = LoadedCalls(variant))
        target.calls = *calls;
    ++m_pendingWaits;
    return true;
}

void CDevicePort::LeaveEventWait() {
    std::lock_guard<std::mutex> state(m_stateMutex);
    if (--m_pendingWaits == 0)
        m_waitsLeft.notify_all();
}

void CDevicePort::EndEventWaits() {
    std::unique_lock<std::mutex> state(m_stateMutex);
    m_closing = true;
    plat::SetEvent(m_hCloseEvent);
    m_waitsLeft.wait(state, [this] { return m_pendingWaits == 0; });
}

BOOL CDevicePort::WaitOnDeviceEvent(HANDLE abortEvent, void* buffer, DWORD bufferSize,
                                    DWORD* transferred) {
    if (!transferred || !buffer)
        return FALSE;
    const PortVariant variant = kvarn::CurrentPortVariant();
    WaitTarget target;
    if (!EnterEventWait(variant, target))
        return FALSE;
    kvarn::CKvarnLog& log = KvarnLog();
    DWORD count = 0;
    log.line(kPortLevel, "        == IOCTL_WAIT_ON_DEVICE_EVENT ==");
    log.line(kPortLevel, " ");

    WaitOutcome outcome{FALSE, false};
    if (variant == PortVariant::kStub) {
        // The stub's event is four bytes; a smaller buffer cannot take it.
        if (bufferSize >= kStubEventSize) {
            outcome = PollStubEvent(abortEvent, static_cast<BYTE*>(buffer), &count);
        }
    } else if (!target.calls) {
        CallsFor(variant, "IOCTL_WAIT_ON_DEVICE_EVENT");  // writes why
    } else {
        outcome = AwaitDeviceEvent(target, abortEvent, buffer, bufferSize, &count);
    }
    if (outcome.cancelled || !outcome.result)
        count = 0;
    if (!outcome.cancelled)
        LogEventSize(outcome.result, buffer, bufferSize, count);

    // A count beyond the buffer (a misbehaving filter) is logged above but never passed on.
    count = std::min(count, bufferSize);
    *transferred = count;
    if (outcome.result && count > 0 && bufferSize >= kStubEventSize && log.mirovel()) {
        ++static_cast<BYTE*>(buffer)[3];
    }
    LeaveEventWait();
    return outcome.result;
}

// Polls the registry value that stands in for the interrupt channel, once a second, until it
// holds an event or the wait is aborted.
CDevicePort::WaitOutcome CDevicePort::PollStubEvent(HANDLE abortEvent, BYTE* buffer, DWORD* count) {
    kvarn::CKvarnLog& log = KvarnLog();
    // The port's cancel and close events end a stub wait too, so that neither unloading nor a
    // close waits on it.
    const HANDLE waitSet[3] = {abortEvent, m_hCancelEvent, m_hCloseEvent};
    for (;;) {
        const DWORD waitResult = m_time->WaitForMultipleObjects(3, waitSet, FALSE, kStubPollMs);
        if (waitResult != WAIT_TIMEOUT) {
            *count = 0;
            if (kvarn::isSignal(waitResult, 3))
                log.lastError(kCancelLine);
            return {TRUE, true};
        }
        std::memcpy(buffer, kNoStubEvent, kStubEventSize);
        // Only the first four bytes of the value count, whatever its length.
        auto value = kvarn::readRegistryBinary(log.stubKey(), kStubEventValue);
        if (!value)
            continue;
        std::memcpy(buffer, value->data(), std::min<size_t>(value->size(), kStubEventSize));
        if (buffer[3] == 0)
            continue;
        *count = kStubEventSize;
        kvarn::writeRegistryBinary(log.stubKey(), kStubEventValue, kNoStubEvent, kStubEventSize);
        log.error("%s", kGetEventLine);
        return {TRUE, false};
    }
}

CDevicePort::WaitOutcome CDevicePort::AwaitDeviceEvent(const WaitTarget& target, HANDLE abortEvent,
                                                       void* buffer, DWORD bufferSize,
                                                       DWORD* count) {
    kvarn::CKvarnLog& log = KvarnLog();
    const PortCalls& calls = *target.calls;
    kvarn::TransferEvent event;
    if (!event.get())
        return {FALSE, false};
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (calls.DeviceIoControl(target.device, kvarn::protocol::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr,
                              0, buffer, bufferSize, count, &overlapped)) {
        log.error("%s", kGetEventLine);
        return {TRUE, false};
    }
    // The close event stands last, after the three objects of the wait.
    const HANDLE waitSet[4] = {event.get(), m_hCancelEvent, abortEvent, m_hCloseEvent};
    while (kvarn::isPending(plat::GetLastError())) {
        const DWORD waitResult = m_time->WaitForMultipleObjects(4, waitSet, FALSE, INFINITE);
        if (waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED_0) {
            if (calls.GetOverlappedResult(target.device, &overlapped, count, FALSE)) {
                log.error("%s", kGetEventLine);
                return {TRUE, false};
            }
            continue;
        }
        // The cancel event, the caller's abort, a close, or a wait that failed.
        const WaitOutcome cancelled{calls.CancelIo(target.device), true};
        DrainCancelled(calls, target.device, overlapped, nullptr);
        if (kvarn::isSignal(waitResult, 4))
            log.lastError(kCancelLine);
        return cancelled;
    }
    return {FALSE, false};
}

void CDevicePort::LogEventSize(BOOL result, const void* buffer, DWORD bufferSize, DWORD count) {
    kvarn::CKvarnLog& log = KvarnLog();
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
