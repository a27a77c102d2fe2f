#include "page_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "debug.h"
#include "status_map.h"

namespace kvarn::sane {

namespace {

// Bytes asked of the library per read: small enough that a cancel is seen well within a second.
constexpr size_t kChunkBytes = 256u << 10;
// Chunks fetched ahead of the reader.
constexpr size_t kChunksAhead = 2;

// The status a failed read ends the page with: the library's, as at the start (a jam is a jam);
// a stop is a cancel, and a read answered good that brought no line is an I/O error.
SANE_Status readFailure(const client::PageReader& reader, const SCANLIBParam& block) {
    if (reader.stopRequested())
        return SANE_STATUS_CANCELLED;
    const SANE_Status status = saneStatus(block);
    return status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : status;
}

}  // namespace

PageStream::PageStream() {
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_pipe[0] = m_pipe[1] = -1;
}

PageStream::~PageStream() {
    stop();
    finish();
    for (int& fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void PageStream::begin(client::PageReader& reader, const SCANLIBParam& block,
                       uint32_t imageRowBytes) {
    finish();
    std::lock_guard lock(m_mutex);
    m_reader = &reader;
    m_block = &block;
    m_imageRowBytes = imageRowBytes;
    m_chunks.clear();
    m_takenOfFront = 0;
    m_fetched = false;
    m_ending = SANE_STATUS_GOOD;
    m_stop = false;
    m_active = true;
    signalLocked();
    m_thread = std::thread([this] { fetch(); });
}

void PageStream::fetch() {
    client::PageReader& reader = *m_reader.load();
    const uint32_t rowBytes = reader.rowBytes();
    const uint32_t perRead = std::max<uint32_t>(1, static_cast<uint32_t>(kChunkBytes / rowBytes));
    std::vector<uint8_t> lines(size_t{perRead} * rowBytes);
    SANE_Status ending = SANE_STATUS_GOOD;
    while (!reader.done()) {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_chunks.size() < kChunksAhead || m_stop; });
        }
        if (m_stop) {
            ending = SANE_STATUS_CANCELLED;
            break;
        }
        uint32_t got = 0;
        std::string error;
        if (!reader.read(lines.data(), lines.size(), 0, got, error)) {
            debug(1, "%s", error.c_str());
            ending = readFailure(reader, *m_block);
            break;
        }
        std::vector<uint8_t> image(size_t{got} * m_imageRowBytes);
        for (uint32_t y = 0; y < got; ++y)
            std::memcpy(image.data() + size_t{y} * m_imageRowBytes,
                        lines.data() + size_t{y} * rowBytes, m_imageRowBytes);
        std::lock_guard lock(m_mutex);
        m_chunks.push_back(std::move(image));
        signalLocked();
        m_changed.notify_all();
    }
    std::lock_guard lock(m_mutex);
    m_fetched = true;
    m_ending = ending;
    signalLocked();
    m_changed.notify_all();
}

void PageStream::signalLocked() {
    const bool answer = !m_chunks.empty() || m_fetched;
    if (answer == m_signalled || m_pipe[1] < 0)
        return;
    if (answer) {
        const char byte = 1;
        m_signalled = ::write(m_pipe[1], &byte, 1) == 1;
    } else {
        char byte = 0;
        m_signalled = ::read(m_pipe[0], &byte, 1) != 1;
    }
}

SANE_Status PageStream::take(SANE_Byte* data, size_t capacity, bool blocking, size_t& length) {
    length = 0;
    std::unique_lock lock(m_mutex);
    if (blocking)
        m_changed.wait(lock, [&] { return !m_chunks.empty() || m_fetched; });
    if (m_chunks.empty()) {
        if (!m_fetched)
            return SANE_STATUS_GOOD;  // nothing buffered yet
        return m_ending == SANE_STATUS_GOOD ? SANE_STATUS_EOF : m_ending;
    }
    std::vector<uint8_t>& front = m_chunks.front();
    length = std::min(capacity, front.size() - m_takenOfFront);
    std::memcpy(data, front.data() + m_takenOfFront, length);
    m_takenOfFront += length;
    if (m_takenOfFront == front.size()) {
        m_chunks.pop_front();
        m_takenOfFront = 0;
        signalLocked();
        m_changed.notify_all();
    }
    return SANE_STATUS_GOOD;
}

void PageStream::stop() noexcept {
    m_stop = true;
    if (client::PageReader* reader = m_reader.load())
        reader->cancel();
}

SANE_Status PageStream::finish() {
    if (m_thread.joinable()) {
        stop();
        {
            // Wake a fetch that waits for room.
            std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        }
        m_thread.join();
    }
    m_reader = nullptr;
    std::lock_guard lock(m_mutex);
    m_active = false;
    m_chunks.clear();
    m_takenOfFront = 0;
    m_fetched = false;
    signalLocked();
    return m_ending;
}

}  // namespace kvarn::sane
