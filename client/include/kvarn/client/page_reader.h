// One page through the library: kSetToStartSCANLIB with the request already in the block, the
// shading wait, kTransferReadySCANLIB polled while the page is not ready (with progress), then
// reads of whole lines into the caller's buffers, never more lines than the page has left.
// The reader runs on one thread; cancel() may come from any thread or a signal handler and
// ends the next poll or read. The block and the library must outlive the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvarn/client/library.h"

namespace kvarn::client {

struct ReaderOptions {
    std::chrono::milliseconds readyTimeout{120'000};  // not ready for longer: the page fails
    std::chrono::milliseconds readyPoll{10};          // pause between not-ready polls
    uint32_t maxReadyPolls = 0;                       // polls before the page fails; 0: no limit
    const std::atomic<bool>* stop = nullptr;          // an outside stop flag (a signal's), or null
    std::function<void(int16_t percent)> acquiring;   // each not-ready poll: fProgress (-1: none)
    std::function<void(uint32_t linesRead, uint32_t lines)> reading;  // after each read
};

class PageReader {
  public:
    PageReader(const Library& library, SCANLIBParam& param, ReaderOptions options = {});
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;

    // Starts the page; false with `error` (the status in the block) or when stopped.
    bool start(std::string& error);
    // Takes over a page the block has started already (its size and the lines read so far).
    void adopt();
    // Reads up to `maxLines` lines (0: as many as `capacity` bytes hold), at most those left,
    // into `buffer`; `got` the lines delivered. False with `error` for a failed read, a read that
    // delivered no line or more than asked, a buffer too small for one line, or a stop.
    bool read(void* buffer, size_t capacity, uint32_t maxLines, uint32_t& got, std::string& error);
    // The rest of the page into `image` (rowBytes() a line), `linesPerRead` a call (0: all).
    bool readRest(std::vector<uint8_t>& image, uint32_t linesPerRead, std::string& error);

    // Asks the reader to stop; async-signal-safe.
    void cancel() noexcept { m_cancel.store(true); }
    // A cancel or the outside flag asked for a stop.
    bool stopRequested() const;

    uint32_t width() const { return m_width; }
    uint32_t lines() const { return m_lines; }
    uint32_t rowBytes() const { return m_rowBytes; }
    uint32_t linesRead() const { return m_linesRead; }
    uint32_t linesLeft() const { return m_lines - m_linesRead; }
    bool done() const { return m_started && m_linesRead == m_lines; }

  private:
    bool waitUntilReady(std::string& error);
    bool command(short code, const char* what, std::string& error);

    const Library& m_library;
    SCANLIBParam& m_param;
    ReaderOptions m_options;
    std::atomic<bool> m_cancel{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    bool m_started = false;
    uint32_t m_width = 0, m_lines = 0, m_rowBytes = 0, m_linesRead = 0;
};

// The text of a stop: "the scan was stopped".
extern const char* const kStoppedText;

}  // namespace kvarn::client
