// Helpers of the port's overlapped transfers and waits.
#pragma once

#include "platform/platform.h"

namespace kvarn {

// A transfer that has not ended yet: it pends, or its result is not there yet.
inline bool isPending(DWORD error) {
    return error == ERROR_IO_PENDING || error == ERROR_IO_INCOMPLETE;
}

// A wait result that names one of `count` objects, signalled or abandoned.
inline bool isSignal(DWORD waitResult, DWORD count) {
    return waitResult < WAIT_OBJECT_0 + count ||
           (waitResult >= WAIT_ABANDONED_0 && waitResult < WAIT_ABANDONED_0 + count);
}

// The manual-reset event of one transfer or event wait, closed with the object.
class TransferEvent {
  public:
    TransferEvent() : m_event(plat::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~TransferEvent() {
        if (m_event)
            plat::CloseHandle(m_event);
    }
    TransferEvent(const TransferEvent&) = delete;
    TransferEvent& operator=(const TransferEvent&) = delete;
    HANDLE get() const { return m_event; }

  private:
    HANDLE m_event;
};

}  // namespace kvarn
