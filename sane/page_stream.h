// The lines of one started page, fetched from the library on a thread of the stream's own into a
// small buffer that sane_read drains, blocking or not. A pipe is readable while bytes (or the
// page's end) wait in the buffer: the descriptor of sane_get_select_fd.
// take() from one thread at a time; stop() may come from a signal handler (it only asks);
// finish() joins the fetching thread.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvarn/client/page_reader.h"
#include "kvarn/scanlib.h"

namespace kvarn::sane {

class PageStream {
  public:
    PageStream();
    ~PageStream();
    PageStream(const PageStream&) = delete;
    PageStream& operator=(const PageStream&) = delete;

    // False when the pipe cannot be had.
    bool ready() const { return m_pipe[0] >= 0; }
    // Fetches the rest of the page `reader` started: `imageRowBytes` of each line's bytes.
    // `block` is the reader's block: a failed read ends the page with its status.
    void begin(client::PageReader& reader, const SCANLIBParam& block, uint32_t imageRowBytes);
    // Copies up to `capacity` buffered bytes into `data`; `length` the bytes copied. Blocking,
    // waits until some are buffered or the page ends. GOOD (maybe with 0 bytes when not
    // blocking), EOF once the page is all taken, CANCELLED after a stop, or the failure.
    SANE_Status take(SANE_Byte* data, size_t capacity, bool blocking, size_t& length);
    // Asks the fetching thread to stop at its next read; async-signal-safe.
    void stop() noexcept;
    // Stops the fetching thread and waits for it; the status it ended with (GOOD when all was
    // fetched). The bytes not taken are dropped.
    SANE_Status finish();
    // The page is being fetched or its bytes wait to be taken.
    bool active() const { return m_active; }
    int selectFd() const { return m_pipe[0]; }

  private:
    void fetch();
    // The pipe's byte follows whether take() has something to answer; under the lock.
    void signalLocked();

    std::atomic<client::PageReader*> m_reader{nullptr};
    const SCANLIBParam* m_block = nullptr;
    uint32_t m_imageRowBytes = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_chunks;  // image bytes not yet taken
    size_t m_takenOfFront = 0;
    bool m_fetched = false;  // the thread ended
    SANE_Status m_ending = SANE_STATUS_GOOD;
    bool m_signalled = false;
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_stop{false};
    int m_pipe[2] = {-1, -1};
};

}  // namespace kvarn::sane
