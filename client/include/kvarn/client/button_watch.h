// The scanner's button, watched through waitOnDevice on a thread of the watch's own while commands
// run on the caller's threads. A press is kept until it is taken. start() and stop() from one
// thread at a time; takePress() and presses() from any thread. Stop before the port is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "kvarn/client/library.h"

namespace kvarn::client {

class ButtonWatch {
  public:
    explicit ButtonWatch(const Library& library) : m_library(library) {}
    ~ButtonWatch() { stop(); }
    ButtonWatch(const ButtonWatch&) = delete;
    ButtonWatch& operator=(const ButtonWatch&) = delete;

    // Starts the wait on the open port (nothing when it runs).
    void start();
    // Ends the wait and the thread.
    void stop();
    // True once after each press.
    bool takePress() { return m_pressed.exchange(false); }
    // Presses seen since the start.
    uint32_t presses() const { return m_presses.load(); }

  private:
    void watch();

    const Library& m_library;
    std::thread m_thread;
    HANDLE m_abort = nullptr;
    std::atomic<bool> m_pressed{false};
    std::atomic<uint32_t> m_presses{0};
};

// The byte of a device event that holds the button's number (0: no button).
inline constexpr uint32_t kButtonByte = 3;

}  // namespace kvarn::client
