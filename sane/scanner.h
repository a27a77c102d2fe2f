// One SANE handle: its options and the pages it scans through the shared connection. The first
// sane_start claims and reserves the scanner and selects the flatbed or the feeder; the
// reservation holds over the pages of a batch (so duplex backs follow their fronts) and ends with
// sane_cancel, sane_close, a failed page or an empty feeder. The library's work files go to a
// folder of the handle's own (0700), removed when the reservation ends.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <memory>

#include "connection.h"
#include "kvarn/client/page_reader.h"
#include "kvarn/client/private_folder.h"
#include "options.h"
#include "page_stream.h"

namespace kvarn::sane {

class Scanner {
  public:
    explicit Scanner(Connection& connection);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    Options& options() { return m_options; }
    SANE_Status parameters(SANE_Parameters* params) const;
    SANE_Status start();
    SANE_Status read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
    // May come from another thread or a signal handler while a call runs: then it only asks
    // that call to stop, and the call ends the scan.
    void cancel();
    SANE_Status setIoMode(SANE_Bool nonBlocking);
    SANE_Status selectFd(SANE_Int* fd) const;
    // Ends any scan and the reservation.
    void close();

  private:
    enum class State { kIdle, kScanning, kPageDone, kCancelled };

    // Holds the handle's busy flag for one call, so that a cancel arriving meanwhile only asks.
    class Busy {
      public:
        explicit Busy(std::atomic<bool>& flag) : m_flag(flag) {
            bool expected = false;
            m_held = m_flag.compare_exchange_strong(expected, true);
        }
        ~Busy() {
            if (m_held)
                m_flag = false;
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        bool held() const { return m_held; }

      private:
        std::atomic<bool>& m_flag;
        bool m_held = false;
    };

    SANE_Status startPage();
    SANE_Status reserve(Source source);
    // Ends the page and the reservation; the status is returned for convenience.
    SANE_Status fail(SANE_Status status);
    void release();
    void stopForCancel();
    bool cancelRequested() const { return m_cancelRequested.load(); }

    Connection& m_connection;
    Options m_options;
    std::atomic<State> m_state{State::kIdle};
    bool m_nonBlocking = false;
    ScanSettings m_page;
    client::PrivateFolder m_work;
    std::unique_ptr<client::PageReader> m_reader;
    PageStream m_stream;
    uint32_t m_imageRowBytes = 0;

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_cancelRequested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace kvarn::sane
