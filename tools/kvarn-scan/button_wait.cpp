#include "button_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "kvarn/scanlib.h"

namespace kvarn::scan_tool {

namespace {

// Set by the signal handler, read by the watcher thread: lock-free, so safe in both.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int) {
    g_interrupted = 1;
}

// The event bytes of the simulated scanner's button 1.
constexpr uint8_t kButtonEvent[] = {0x04, 0x00, 0x00, 0x01};

HANDLE createAbortEvent() {
#ifdef _WIN32
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
#else
    return KvarnCreateEvent(TRUE, FALSE);
#endif
}

void setEvent(HANDLE event) {
#ifdef _WIN32
    SetEvent(event);
#else
    KvarnSetEvent(event);
#endif
}

void closeEvent(HANDLE event) {
#ifdef _WIN32
    CloseHandle(event);
#else
    KvarnCloseHandle(event);
#endif
}

// Sleeps in small steps so that the end of the wait stops it too.
void sleepUnless(const std::atomic<bool>& done, std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

ButtonWait::ButtonWait(const kvarn::client::Simulator* sim, uint32_t pressAfterMs)
    : m_sim(sim), m_pressAfterMs(pressAfterMs), m_abort(createAbortEvent()) {
    // A signal handler may only set a flag; run() turns it into the abort event.
    g_interrupted = 0;
    m_previousHandler = std::signal(SIGINT, onInterrupt);
}

ButtonWait::~ButtonWait() {
    std::signal(SIGINT, m_previousHandler == SIG_ERR ? SIG_DFL : m_previousHandler);
    if (m_abort)
        closeEvent(m_abort);
}

WaitResult ButtonWait::run() {
    WaitResult result;
    if (!m_abort)
        return result;
    HANDLE abort = m_abort;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            if (g_interrupted) {
                setEvent(abort);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread presser;
    if (m_sim && m_pressAfterMs > 0) {
        presser = std::thread([&] {
            sleepUnless(done, std::chrono::milliseconds(m_pressAfterMs));
            if (!done)
                m_sim->pushEvent(kButtonEvent, sizeof kButtonEvent);
        });
    }

    uint8_t buffer[64] = {};
    DWORD count = 0;
    const BOOL ok = waitOnDevice(abort, buffer, sizeof buffer, &count);
    done = true;
    watcher.join();
    if (presser.joinable())
        presser.join();

    if (!ok) {
        result.outcome = WaitOutcome::kFailed;
    } else if (count == 0) {
        result.outcome = WaitOutcome::kAborted;
    } else {
        result.outcome = WaitOutcome::kEvent;
        result.bytes.assign(buffer, buffer + std::min<DWORD>(count, sizeof buffer));
    }
    return result;
}

}  // namespace kvarn::scan_tool
