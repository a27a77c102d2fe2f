#include "kvarn/client/page_reader.h"

#include <algorithm>
#include <thread>

#include "kvarn/client/status_text.h"

namespace kvarn::client {

const char* const kStoppedText = "the scan was stopped";

PageReader::PageReader(const Library& library, SCANLIBParam& param, ReaderOptions options)
    : m_library(library), m_param(param), m_options(std::move(options)) {}

bool PageReader::stopRequested() const {
    return m_cancel.load() || (m_options.stop && m_options.stop->load());
}

bool PageReader::command(short code, const char* what, std::string& error) {
    if (m_library.run(code, m_param) == STATUS_GOOD)
        return true;
    error = std::string(what) + " failed: " + describeResult(m_param);
    return false;
}

bool PageReader::start(std::string& error) {
    m_started = false;
    m_width = m_lines = m_rowBytes = m_linesRead = 0;
    if (stopRequested()) {
        error = kStoppedText;
        return false;
    }
    if (!command(kSetToStartSCANLIB, "starting the scan", error) ||
        !command(kShadingWaitSCANLIB, "waiting for the scanner", error) || !waitUntilReady(error))
        return false;
    adopt();
    return true;
}

void PageReader::adopt() {
    m_width = m_param.fWidth;
    m_lines = m_param.fTotalLines;
    m_rowBytes = m_param.fRowbytes;
    m_linesRead = std::min(m_param.fActualTransferCount, m_lines);
    m_started = true;
}

bool PageReader::waitUntilReady(std::string& error) {
    const auto until = std::chrono::steady_clock::now() + m_options.readyTimeout;
    for (uint32_t polls = 1;; ++polls) {
        if (command(kTransferReadySCANLIB, "waiting for the page", error))
            return true;
        if (m_param.status != STATUS_TRANSFERNOTREADY)
            return false;
        if (m_options.acquiring)
            m_options.acquiring(m_param.fProgress);
        if (stopRequested()) {
            error = kStoppedText;
            return false;
        }
        if ((m_options.maxReadyPolls != 0 && polls >= m_options.maxReadyPolls) ||
            std::chrono::steady_clock::now() > until) {
            error = "the page was not ready in time";
            return false;
        }
        if (m_options.readyPoll.count() > 0)
            std::this_thread::sleep_for(m_options.readyPoll);
    }
}

bool PageReader::read(void* buffer, size_t capacity, uint32_t maxLines, uint32_t& got,
                      std::string& error) {
    got = 0;
    if (stopRequested()) {
        error = kStoppedText;
        return false;
    }
    if (!m_started || m_rowBytes == 0 || capacity < m_rowBytes) {
        error = "reading the page failed: no page, or a buffer smaller than a line";
        return false;
    }
    uint32_t lines = static_cast<uint32_t>(std::min<size_t>(capacity / m_rowBytes, linesLeft()));
    if (maxLines != 0)
        lines = std::min(lines, maxLines);
    if (lines == 0) {
        error = "reading the page failed: no lines are left";
        return false;
    }
    const uint32_t before = m_param.fActualTransferCount;
    m_param.fDataBuffer = buffer;
    m_param.fTransferSize = lines * m_rowBytes;
    if (!command(kReadDataSCANLIB, "reading the page", error))
        return false;
    got = m_param.fActualTransferCount - before;
    if (got == 0 || got > lines) {
        error = "reading the page failed: the library delivered " + std::to_string(got) +
                " lines of " + std::to_string(lines);
        got = 0;
        return false;
    }
    m_linesRead += got;
    if (m_options.reading)
        m_options.reading(m_linesRead, m_lines);
    return true;
}

bool PageReader::readRest(std::vector<uint8_t>& image, uint32_t linesPerRead, std::string& error) {
    image.resize(size_t{m_lines} * m_rowBytes);
    while (!done()) {
        uint8_t* at = image.data() + size_t{m_linesRead} * m_rowBytes;
        const size_t room = image.size() - size_t{m_linesRead} * m_rowBytes;
        uint32_t got = 0;
        if (!read(at, room, linesPerRead, got, error))
            return false;
    }
    return true;
}

}  // namespace kvarn::client
