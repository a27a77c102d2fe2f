#include "scanner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "debug.h"

namespace kvarn::sane {

namespace {

// Bytes asked of the library per read: small enough that a cancel is seen well within a second.
constexpr uint32_t kChunkBytes = 256u << 10;
// How long a page may stay not ready before the scan is given up.
constexpr auto kReadyTimeout = std::chrono::seconds(120);
constexpr auto kReadyPoll = std::chrono::milliseconds(10);
constexpr int16_t kLinearGamma = 100;

int16_t colourMode(Mode mode) {
    return mode == Mode::kLineart ? 0 : mode == Mode::kGray ? 2 : 5;
}

int16_t bitsPerPixel(Mode mode) {
    return mode == Mode::kLineart ? 1 : mode == Mode::kGray ? 8 : 24;
}

uint32_t imageRowBytes(Mode mode, uint32_t width) {
    return mode == Mode::kLineart ? (width + 7) / 8 : mode == Mode::kGray ? width : 3 * width;
}

std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

Scanner::Scanner(Connection& connection)
    : connection_(connection),
      options_(connection.capabilities(),
               [&connection] { return connection.button().takePress(); }),
      workDir_(temporaryFolder()) {}

SANE_Status Scanner::parameters(SANE_Parameters* params) const {
    if (!params)
        return SANE_STATUS_INVAL;
    const bool exact = state_ == State::kScanning || state_ == State::kPageDone;
    const ScanSettings s = exact ? page_ : options_.settings();
    // Before a start, the estimate from the options; once started, the page the library makes.
    const uint32_t width = exact ? width_ : static_cast<uint32_t>(int64_t{s.width} * s.dpi / 1200);
    const uint32_t lines = exact ? lines_ : static_cast<uint32_t>(int64_t{s.height} * s.dpi / 1200);
    params->format = s.mode == Mode::kColor ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    params->last_frame = SANE_TRUE;
    params->depth = s.mode == Mode::kLineart ? 1 : 8;
    params->pixels_per_line = static_cast<SANE_Int>(width);
    params->lines = static_cast<SANE_Int>(lines);
    params->bytes_per_line =
        static_cast<SANE_Int>(exact ? imageRowBytes_ : imageRowBytes(s.mode, width));
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::start() {
    Busy busy(busy_);
    if (!busy.held())
        return SANE_STATUS_DEVICE_BUSY;
    // A cancel before this start belongs to the pages before it.
    cancelRequested_ = false;
    const SANE_Status status = startPage();
    if (status == SANE_STATUS_GOOD && cancelRequested()) {
        stopForCancel();
        return SANE_STATUS_CANCELLED;
    }
    return status;
}

SANE_Status Scanner::startPage() {
    if (connection_.owner() && connection_.owner() != this) {
        debug(1, "start: another handle holds the scanner");
        return SANE_STATUS_DEVICE_BUSY;
    }
    state_ = State::kIdle;
    page_ = options_.settings();
    if (page_.width <= 0 || page_.height <= 0) {
        debug(1, "start: the scan area is empty");
        return SANE_STATUS_INVAL;
    }
    if (reserved_ && reservedSource_ != page_.source)
        release();
    if (!reserved_) {
        const SANE_Status status = reserve(page_.source);
        if (status != SANE_STATUS_GOOD)
            return status;
    }

    SCANLIBParam& p = connection_.param();
    SCANLIBScanRequest& c = p.fScannerCmd;
    c = SCANLIBScanRequest{};
    c.fResolution.x = static_cast<int16_t>(page_.dpi);
    c.fResolution.y = static_cast<int16_t>(page_.dpi);
    c.fArea.x = page_.left;
    c.fArea.y = page_.top;
    c.fArea.w = page_.width;
    c.fArea.h = page_.height;
    c.fCMode = colourMode(page_.mode);
    c.fBitsPerPixel = bitsPerPixel(page_.mode);
    c.fThreshold = static_cast<int16_t>(page_.threshold);
    c.fGamma.num = kLinearGamma;
    // The library inverts gray unless asked for reverse: reverse gives white as 255.
    c.fReverseImage = page_.mode == Mode::kGray ? 1 : 0;
    c.fCompressionXfer = page_.compression;
    c.fszWorkDir = workDir_.c_str();
    p.fWidth = 0;  // the size follows from the area and resolution
    p.fHeight = 0;
    debug(3, "start: mode %d, %d dpi, area %d,%d %dx%d (1/1200 in), compression %u", int{c.fCMode},
          page_.dpi, page_.left, page_.top, page_.width, page_.height, page_.compression);
    if (!connection_.run(kSetToStartSCANLIB, "start of page") ||
        !connection_.run(kShadingWaitSCANLIB, "shading wait") || !waitUntilReady())
        return fail(cancelRequested() ? SANE_STATUS_CANCELLED : connection_.lastStatus());

    width_ = p.fWidth;
    lines_ = p.fTotalLines;
    rowBytes_ = p.fRowbytes;
    imageRowBytes_ = std::min(rowBytes_, imageRowBytes(page_.mode, width_));
    linesRead_ = 0;
    ready_.clear();
    readyAt_ = 0;
    if (rowBytes_ == 0 || lines_ == 0) {
        debug(1, "start: the library reports an empty page");
        return fail(SANE_STATUS_IO_ERROR);
    }
    debug(3, "page of %u x %u pixels, %u bytes a line", width_, lines_, rowBytes_);
    state_ = State::kScanning;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::reserve(Source source) {
    if (!connection_.run(kScannerReserveSCANLIB, "reserve"))
        return connection_.lastStatus();
    reserved_ = true;
    reservedSource_ = source;
    connection_.setOwner(this);
    SCANLIBParam& p = connection_.param();
    bool selected = false;
    if (source == Source::kFlatbed) {
        selected = connection_.run(kSetScannerReflSCANLIB, "flatbed selection");
    } else {
        // The duplex fields as the scanner reported them, one side unless duplex was asked.
        p.both = source == Source::kDuplex ? connection_.capabilities().both : 0;
        p.reverse = source == Source::kDuplex ? connection_.capabilities().reverse : 0;
        selected = connection_.run(kSetScannerADFSCANLIB, "feeder selection");
    }
    if (!selected)
        return fail(connection_.lastStatus());
    return SANE_STATUS_GOOD;
}

bool Scanner::waitUntilReady() {
    const auto until = std::chrono::steady_clock::now() + kReadyTimeout;
    for (;;) {
        if (connection_.run(kTransferReadySCANLIB, "transfer ready"))
            return true;
        if (connection_.param().status != STATUS_TRANSFERNOTREADY || cancelRequested())
            return false;
        if (std::chrono::steady_clock::now() > until) {
            debug(1, "the page was not ready within 120 s");
            return false;
        }
        std::this_thread::sleep_for(kReadyPoll);
    }
}

SANE_Status Scanner::read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length)
        *length = 0;
    if (!data || !length || maxLength < 0)
        return SANE_STATUS_INVAL;
    Busy busy(busy_);
    if (!busy.held())
        return SANE_STATUS_CANCELLED;  // a cancel is ending the scan right now
    if (state_ == State::kCancelled)
        return SANE_STATUS_CANCELLED;
    if (state_ == State::kIdle)
        return SANE_STATUS_INVAL;
    if (cancelRequested()) {
        stopForCancel();
        return SANE_STATUS_CANCELLED;
    }
    if (readyAt_ == ready_.size()) {
        if (linesRead_ == lines_) {
            state_ = State::kPageDone;
            return SANE_STATUS_EOF;
        }
        const SANE_Status status = fetchLines();
        if (status != SANE_STATUS_GOOD)
            return status;
    }
    const size_t n = std::min(ready_.size() - readyAt_, static_cast<size_t>(maxLength));
    std::memcpy(data, ready_.data() + readyAt_, n);
    readyAt_ += n;
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
}

// One read of the library: never more lines than the page has left.
SANE_Status Scanner::fetchLines() {
    SCANLIBParam& p = connection_.param();
    const uint32_t perRead = std::max<uint32_t>(1, kChunkBytes / rowBytes_);
    const uint32_t lines = std::min(perRead, lines_ - linesRead_);
    chunk_.resize(size_t{lines} * rowBytes_);
    p.fDataBuffer = chunk_.data();
    p.fTransferSize = lines * rowBytes_;
    const uint32_t before = p.fActualTransferCount;
    if (!connection_.run(kReadDataSCANLIB, "read"))
        return fail(connection_.lastStatus());
    const uint32_t got = p.fActualTransferCount - before;
    if (got == 0 || got > lines) {
        debug(1, "read: the library delivered %u lines of %u", got, lines);
        return fail(SANE_STATUS_IO_ERROR);
    }
    ready_.resize(size_t{got} * imageRowBytes_);
    for (uint32_t y = 0; y < got; ++y)
        std::memcpy(ready_.data() + size_t{y} * imageRowBytes_,
                    chunk_.data() + size_t{y} * rowBytes_, imageRowBytes_);
    readyAt_ = 0;
    linesRead_ += got;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::fail(SANE_Status status) {
    release();
    state_ = State::kIdle;
    return status;
}

void Scanner::release() {
    if (!reserved_)
        return;
    connection_.run(kScannerReleaseSCANLIB, "release");
    connection_.setOwner(nullptr);
    reserved_ = false;
}

void Scanner::stopForCancel() {
    if (state_ == State::kScanning)
        debug(3, "cancelled after %u of %u lines", linesRead_, lines_);
    release();
    ready_.clear();
    readyAt_ = 0;
    state_ = State::kCancelled;
    cancelRequested_ = false;
}

void Scanner::cancel() {
    cancelRequested_ = true;
    Busy busy(busy_);
    if (busy.held())
        stopForCancel();
}

SANE_Status Scanner::setIoMode(SANE_Bool nonBlocking) const {
    if (state_ != State::kScanning && state_ != State::kPageDone)
        return SANE_STATUS_INVAL;
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

void Scanner::close() {
    Busy busy(busy_);
    release();
    state_ = State::kIdle;
}

}  // namespace kvarn::sane
