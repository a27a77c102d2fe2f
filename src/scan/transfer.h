// The transfer of a scan to the caller: the progress the acquisition thread reports and the
// caller's thread reads, and the back-side toggle of a duplex feeder scan.
#pragma once

#include <atomic>
#include <cstdint>

namespace kvarn::scan {

class Transfer {
  public:
    // "Not reported", as fProgress gives it.
    static constexpr int16_t kNoProgress = -1;

    // Acquisition progress in percent. Written by the acquisition thread, read by the caller's
    // thread without a lock: a word of its own, relaxed, since nothing else is read with it.
    int16_t progress() const { return m_progress.load(std::memory_order_relaxed); }
    void setProgress(int16_t percent) { m_progress.store(percent, std::memory_order_relaxed); }

    // After a reservation the next page of a duplex feeder scan is a front side.
    void startAtFrontSide() { m_bBackSide = 0; }
    bool backSide() const { return m_bBackSide != 0; }
    // A duplex page starts: answers whether it is a back side, and turns the toggle.
    bool takeBackSide() {
        const bool back = m_bBackSide != 0;
        m_bBackSide = back ? 0 : 1;
        return back;
    }
    // The page that took its side did not reach the device: the toggle turns back.
    void giveBackSide() { m_bBackSide = m_bBackSide != 0 ? 0 : 1; }

  private:
    std::atomic<int16_t> m_progress{kNoProgress};
    uint32_t m_bBackSide = 0;
};

}  // namespace kvarn::scan
