// Waiting for one device event (a button press) with waitOnDevice. Ctrl-C sets the wait's abort
// event, so the wait ends through the library's own cancel path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kvarn/client/simulator.h"
#include "kvarn/scanlib.h"

namespace kvarn::scan_tool {

enum class WaitOutcome { kEvent, kAborted, kFailed };

struct WaitResult {
    WaitOutcome outcome = WaitOutcome::kFailed;
    std::vector<uint8_t> bytes;
};

// From construction on, Ctrl-C is taken by the wait (and the previous handler comes back at
// destruction), so a Ctrl-C that arrives just before run() still ends it.
class ButtonWait {
  public:
    // With `sim` and `pressAfterMs` above 0 the simulator presses its button after that long.
    explicit ButtonWait(const kvarn::client::Simulator* sim = nullptr, uint32_t pressAfterMs = 0);
    ~ButtonWait();
    ButtonWait(const ButtonWait&) = delete;
    ButtonWait& operator=(const ButtonWait&) = delete;

    // Waits on the open device port until an event arrives, Ctrl-C or a failure.
    WaitResult run();

  private:
    const kvarn::client::Simulator* m_sim;
    uint32_t m_pressAfterMs;
    HANDLE m_abort = nullptr;
    void (*m_previousHandler)(int) = nullptr;
};

}  // namespace kvarn::scan_tool
