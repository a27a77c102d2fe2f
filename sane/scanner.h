// One SANE handle: its options and the pages it scans through the shared connection. The first
// sane_start reserves the scanner and selects the flatbed or the feeder; the reservation holds
// over the pages of a batch (so duplex backs follow their fronts) and ends with sane_cancel,
// sane_close, a failed page or an empty feeder.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "options.h"

namespace kvarn::sane {

class Scanner {
  public:
    explicit Scanner(Connection& connection);
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    Options& options() { return options_; }
    SANE_Status parameters(SANE_Parameters* params) const;
    SANE_Status start();
    SANE_Status read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
    // May come from another thread or a signal handler while a call runs: then it only asks
    // that call to stop, and the call ends the scan.
    void cancel();
    SANE_Status setIoMode(SANE_Bool nonBlocking) const;
    // Ends any scan and the reservation.
    void close();

  private:
    enum class State { kIdle, kScanning, kPageDone, kCancelled };

    // Holds the handle's busy flag for one call, so that a cancel arriving meanwhile only asks.
    class Busy {
      public:
        explicit Busy(std::atomic<bool>& flag) : flag_(flag) {
            bool expected = false;
            held_ = flag_.compare_exchange_strong(expected, true);
        }
        ~Busy() {
            if (held_)
                flag_ = false;
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        bool held() const { return held_; }

      private:
        std::atomic<bool>& flag_;
        bool held_ = false;
    };

    SANE_Status startPage();
    SANE_Status reserve(Source source);
    bool waitUntilReady();
    SANE_Status fetchLines();
    // Ends the page and the reservation; the status is returned for convenience.
    SANE_Status fail(SANE_Status status);
    void release();
    void stopForCancel();
    bool cancelRequested() const { return cancelRequested_.load(); }

    Connection& connection_;
    Options options_;
    State state_ = State::kIdle;
    bool reserved_ = false;
    Source reservedSource_ = Source::kFlatbed;
    ScanSettings page_;
    std::string workDir_;

    uint32_t width_ = 0, lines_ = 0, rowBytes_ = 0, imageRowBytes_ = 0;
    uint32_t linesRead_ = 0;
    std::vector<uint8_t> chunk_;  // lines as the library delivered them
    std::vector<uint8_t> ready_;  // their image bytes, handed out by read
    size_t readyAt_ = 0;

    std::atomic<bool> busy_{false};
    std::atomic<bool> cancelRequested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace kvarn::sane
