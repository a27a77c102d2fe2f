// The acquisition thread of a rotated scan: it drains the device-side chain line by line into the
// work file and reports progress, until all lines are written, a failure or the stop event.
//
// The thread holds a reference to the library's module and leaves through
// FreeLibraryAndExitThread, so the library stays loaded while it runs. Destruction (unload) on
// Windows, or on the thread itself when its release was the last, signals the stop event and
// closes the handles without waiting; elsewhere it stops the thread as release does.
#pragma once

#include <string>

#include "device/scanner.h"
#include "platform/platform.h"
#include "scan/scan_parameters.h"
#include "scan/transfer.h"

namespace kvarn::scan {

class CImageProcessing;

class Acquisition {
  public:
    // How long stopping waits for the thread.
    static constexpr DWORD kStopWaitMs = 60000;
    static constexpr SIZE_T kStackBytes = 2048;

    // What the thread works on; all of it outlives the thread (the scanner object).
    struct Job {
        CScanner* scanner = nullptr;
        CImageProcessing* chain = nullptr;
        Transfer* transfer = nullptr;
        SizeSet actual;
        std::string workFile;
    };

    Acquisition() = default;
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Creates the stop event and starts the thread; STATUS_MEMORYERROR when either cannot be had,
    // and then neither is kept (started() is false).
    uint16_t start(Job job);
    // Signals the stop event, waits for the thread up to kStopWaitMs, and forgets both, also
    // when the wait timed out (release, reset). The caller's thread.
    void stop();
    // Waits up to `ms` for the thread to end or the stop event: kEnded reaps the thread.
    enum class Wait { kEnded, kTimeout, kStopped };
    Wait waitForEnd(DWORD ms);

    bool running() const { return m_hAcquireThread != nullptr; }
    // A thread was started for this page (until stop()).
    bool started() const { return m_hStopEvent != nullptr; }

  private:
    static DWORD WINAPI threadMain(LPVOID self);
    void fAcquireThread();
    void closeThread();
    void closeStopEvent();
    // Destruction: signal and let go, never wait.
    void abandon();

    Job m_job;
    HANDLE m_hAcquireThread = nullptr;
    HANDLE m_hStopEvent = nullptr;
    HMODULE m_module = nullptr;
    DWORD m_threadId = 0;
};

}  // namespace kvarn::scan
