#include "scanner.h"

#include <algorithm>
#include <cstring>

#include "debug.h"

namespace kvarn::sane {

namespace {

// How long a page may stay not ready before the scan is given up.
constexpr auto kReadyTimeout = std::chrono::seconds(120);

}  // namespace

Scanner::Scanner(Connection& connection)
    : m_connection(connection),
      m_options(connection.modeSense(), [&connection] { return connection.button().takePress(); }) {
}

Scanner::~Scanner() {
    close();
}

SANE_Status Scanner::parameters(SANE_Parameters* params) const {
    if (!params)
        return SANE_STATUS_INVAL;
    const State state = m_state.load();
    const bool exact = (state == State::kScanning || state == State::kPageDone) && m_reader;
    const ScanSettings s = exact ? m_page : m_options.settings();
    // Before a start, the estimate from the options; once started, the page the library makes.
    const uint32_t width =
        exact ? m_reader->width() : static_cast<uint32_t>(int64_t{s.area.width} * s.dpiX / 1200);
    const uint32_t lines =
        exact ? m_reader->lines() : static_cast<uint32_t>(int64_t{s.area.height} * s.dpiY / 1200);
    params->format = s.mode == Mode::kColor ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    params->last_frame = SANE_TRUE;
    params->depth = s.mode == Mode::kLineart ? 1 : 8;
    params->pixels_per_line = static_cast<SANE_Int>(width);
    params->lines = static_cast<SANE_Int>(lines);
    params->bytes_per_line =
        static_cast<SANE_Int>(exact ? m_imageRowBytes : client::imageRowBytes(s.mode, width));
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::start() {
    Busy busy(m_busy);
    if (!busy.held())
        return SANE_STATUS_DEVICE_BUSY;
    // A page still being read stays whole: the next start waits for its end.
    if (m_state == State::kScanning) {
        debug(1, "start: a page is being read");
        return SANE_STATUS_DEVICE_BUSY;
    }
    // A cancel before this start belongs to the pages before it.
    m_cancelRequested = false;
    const SANE_Status status = startPage();
    if (status == SANE_STATUS_GOOD && cancelRequested()) {
        stopForCancel();
        return SANE_STATUS_CANCELLED;
    }
    return status;
}

SANE_Status Scanner::startPage() {
    m_stream.finish();
    m_reader.reset();
    if (!m_connection.claim(this)) {
        debug(1, "start: another handle holds the scanner");
        return SANE_STATUS_DEVICE_BUSY;
    }
    m_state = State::kIdle;
    m_page = m_options.settings();
    if (m_page.area.width <= 0 || m_page.area.height <= 0) {
        debug(1, "start: the scan area is empty");
        return fail(SANE_STATUS_INVAL);
    }
    client::Session& session = m_connection.session();
    // Another source takes a reservation of its own; the handle keeps its hold on the scanner.
    if (session.reserved() && session.reservedSource() != m_page.source)
        session.release();
    if (!session.reserved()) {
        const SANE_Status status = reserve(m_page.source);
        if (status != SANE_STATUS_GOOD)
            return status;
    }
    client::fillRequest(m_connection.param(), m_page, m_work.path());
    debug(3, "start: mode %d, %d dpi, area %d,%d %dx%d (1/1200 in)",
          int{static_cast<int>(m_page.mode)}, m_page.dpiX, m_page.area.left, m_page.area.top,
          m_page.area.width, m_page.area.height);
    client::ReaderOptions options;
    options.readyTimeout = kReadyTimeout;
    m_reader =
        std::make_unique<client::PageReader>(m_connection.library(), m_connection.param(), options);
    std::string error;
    if (!m_reader->start(error)) {
        debug(m_connection.param().status == STATUS_CHECKCONDITION ? 3 : 1, "%s", error.c_str());
        return fail(cancelRequested() ? SANE_STATUS_CANCELLED : m_connection.lastStatus());
    }
    m_imageRowBytes =
        std::min(m_reader->rowBytes(), client::imageRowBytes(m_page.mode, m_reader->width()));
    if (m_reader->rowBytes() == 0 || m_reader->lines() == 0) {
        debug(1, "start: the library reports an empty page");
        return fail(SANE_STATUS_IO_ERROR);
    }
    debug(3, "page of %u x %u pixels, %u bytes a line", m_reader->width(), m_reader->lines(),
          m_reader->rowBytes());
    m_stream.begin(*m_reader, m_connection.param(), m_imageRowBytes);
    m_state = State::kScanning;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::reserve(Source source) {
    std::string error;
    if (!m_work.create("kvarn-sane-", error)) {
        debug(1, "%s", error.c_str());
        return fail(SANE_STATUS_IO_ERROR);
    }
    if (!m_connection.session().reserve(source, error)) {
        debug(1, "%s", error.c_str());
        return fail(m_connection.lastStatus());
    }
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length)
        *length = 0;
    if (!data || !length || maxLength < 0)
        return SANE_STATUS_INVAL;
    Busy busy(m_busy);
    if (!busy.held())
        return SANE_STATUS_CANCELLED;  // a cancel is ending the scan right now
    const State state = m_state.load();
    if (state == State::kCancelled)
        return SANE_STATUS_CANCELLED;
    if (state == State::kPageDone)
        return SANE_STATUS_EOF;
    if (state == State::kIdle)
        return SANE_STATUS_INVAL;
    if (cancelRequested()) {
        stopForCancel();
        return SANE_STATUS_CANCELLED;
    }
    size_t got = 0;
    const SANE_Status status =
        m_stream.take(data, static_cast<size_t>(maxLength), !m_nonBlocking, got);
    *length = static_cast<SANE_Int>(got);
    if (status == SANE_STATUS_EOF) {
        m_stream.finish();
        m_state = State::kPageDone;
    } else if (status == SANE_STATUS_CANCELLED || cancelRequested()) {
        stopForCancel();
        *length = 0;
        return SANE_STATUS_CANCELLED;
    } else if (status != SANE_STATUS_GOOD) {
        m_stream.finish();
        return fail(status);
    }
    return status;
}

SANE_Status Scanner::fail(SANE_Status status) {
    release();
    m_state = State::kIdle;
    return status;
}

void Scanner::release() {
    m_stream.finish();
    if (m_connection.heldBy(this)) {
        m_connection.session().release();
        m_connection.letGo(this);
    }
    m_work.remove();
}

void Scanner::stopForCancel() {
    if (m_state == State::kScanning && m_reader)
        debug(3, "cancelled after %u of %u lines", m_reader->linesRead(), m_reader->lines());
    release();
    m_state = State::kCancelled;
    m_cancelRequested = false;
}

void Scanner::cancel() {
    m_cancelRequested = true;
    m_stream.stop();
    Busy busy(m_busy);
    if (busy.held())
        stopForCancel();
}

SANE_Status Scanner::setIoMode(SANE_Bool nonBlocking) {
    if (m_state != State::kScanning && m_state != State::kPageDone)
        return SANE_STATUS_INVAL;
    m_nonBlocking = nonBlocking == SANE_TRUE;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::selectFd(SANE_Int* fd) const {
    if (!fd)
        return SANE_STATUS_INVAL;
    *fd = -1;
    if ((m_state != State::kScanning && m_state != State::kPageDone) || !m_stream.ready())
        return SANE_STATUS_INVAL;
    *fd = m_stream.selectFd();
    return SANE_STATUS_GOOD;
}

void Scanner::close() {
    m_cancelRequested = true;
    m_stream.stop();
    Busy busy(m_busy);
    release();
    m_state = State::kIdle;
}

}  // namespace kvarn::sane
