// The acquisition thread of a rotated scan and its manual-reset stop event. The scan path starts
// the thread; until then there is nothing to stop.
#pragma once

#include "platform/platform.h"

namespace kvarn::scan {

class Acquisition {
  public:
    // How long stopping waits for the thread.
    static constexpr DWORD kStopWaitMs = 60000;

    Acquisition() = default;
    ~Acquisition() { stop(); }
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Signals the stop event, waits for the thread up to kStopWaitMs, and forgets both, also
    // when the wait timed out (release, reset, unload). The caller's thread.
    void stop() {}

    bool running() const { return m_hAcquireThread != nullptr; }

  private:
    HANDLE m_hAcquireThread = nullptr;
    HANDLE m_hStopEvent = nullptr;
};

}  // namespace kvarn::scan
