// The scan button, watched on a thread of its own through waitOnDevice while commands run on the
// caller's thread. A press is kept until the button option is read.
#pragma once

#include <atomic>
#include <thread>

#include "kvarn/scanlib.h"

namespace kvarn::sane {

class ButtonWatch {
  public:
    ButtonWatch() = default;
    ~ButtonWatch() { stop(); }
    ButtonWatch(const ButtonWatch&) = delete;
    ButtonWatch& operator=(const ButtonWatch&) = delete;

    // Starts the wait on the open port.
    void start();
    // Ends the wait; before the port is closed.
    void stop();
    // True once after each press.
    bool takePress() { return pressed_.exchange(false); }

  private:
    void watch();

    std::thread thread_;
    HANDLE abort_ = nullptr;
    std::atomic<bool> pressed_{false};
};

}  // namespace kvarn::sane
