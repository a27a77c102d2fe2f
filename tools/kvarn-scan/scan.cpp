#include "scan.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "progress.h"

namespace kvarn_scan {

namespace {

// Lines of one read: about this many bytes, so memory stays small whatever the page size.
constexpr uint32_t kReadBytes = 1u << 20;
// How long a page may stay not ready before the scan is given up.
constexpr auto kReadyTimeout = std::chrono::seconds(120);
constexpr int16_t kLinearGamma = 100;
constexpr int16_t kThreshold = 128;
constexpr const char* kStoppedText = "the scan was stopped";

int16_t colourMode(ColourMode mode) {
    return mode == ColourMode::kLineart ? 0 : mode == ColourMode::kGray ? 2 : 5;
}

int16_t bitsPerPixel(ColourMode mode) {
    return mode == ColourMode::kLineart ? 1 : mode == ColourMode::kGray ? 8 : 24;
}

void setRequest(SCANLIBParam& param, const ScanOptions& o, const std::string& workDir) {
    SCANLIBScanRequest& c = param.fScannerCmd;
    c = SCANLIBScanRequest{};
    c.fResolution.x = static_cast<int16_t>(o.dpiX);
    c.fResolution.y = static_cast<int16_t>(o.dpiY);
    c.fArea.x = o.left;
    c.fArea.y = o.top;
    c.fArea.w = o.width;
    c.fArea.h = o.height;
    c.fCMode = colourMode(o.mode);
    c.fBitsPerPixel = bitsPerPixel(o.mode);
    c.fThreshold = kThreshold;
    c.fGamma.num = kLinearGamma;
    // The library inverts gray unless asked for reverse: reverse gives white as 255.
    c.fReverseImage = o.mode == ColourMode::kGray ? 1 : 0;
    c.fszWorkDir = workDir.c_str();
    param.fWidth = 0;  // the size follows from the area and resolution
    param.fHeight = 0;
}

// Ends the reservation however the scan ends.
class Reservation {
  public:
    explicit Reservation(DeviceSession& session) : session_(session) {}
    ~Reservation() {
        if (held_) {
            std::string ignored;
            session_.run(kScannerReleaseSCANLIB, "release", ignored);
        }
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    bool reserve(std::string& error) {
        held_ = session_.run(kScannerReserveSCANLIB, "reserve", error);
        return held_;
    }

  private:
    DeviceSession& session_;
    bool held_ = false;
};

bool selectSource(DeviceSession& session, Source source, std::string& error) {
    SCANLIBParam& p = session.param();
    if (source == Source::kFlatbed) {
        // Flatbed pages have no back: with both and reverse set the library would turn every
        // second page of the session as if it were one.
        p.both = 0;
        p.reverse = 0;
        return session.run(kSetScannerReflSCANLIB, "selecting the flatbed", error);
    }
    p.both = source == Source::kDuplex ? 1 : 0;
    if (source != Source::kDuplex)
        p.reverse = 0;
    return session.run(kSetScannerADFSCANLIB, "selecting the feeder", error);
}

bool waitUntilReady(DeviceSession& session, std::string& error) {
    const auto until = std::chrono::steady_clock::now() + kReadyTimeout;
    for (;;) {
        if (session.run(kTransferReadySCANLIB, "waiting for the page", error))
            return true;
        if (session.param().status != STATUS_TRANSFERNOTREADY)
            return false;
        runProgress().acquiring(session.param().fProgress);
        if (stopRequested()) {
            error = kStoppedText;
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            error = "the page was not ready within 120 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool readPage(DeviceSession& session, PageFile& file, std::string& error) {
    SCANLIBParam& p = session.param();
    const uint32_t rowBytes = p.fRowbytes;
    const uint32_t linesPerRead =
        std::max<uint32_t>(1, kReadBytes / std::max<uint32_t>(rowBytes, 1));
    std::vector<uint8_t> buffer(size_t{linesPerRead} * rowBytes);
    while (p.fActualTransferCount < p.fTotalLines) {
        if (stopRequested()) {
            error = kStoppedText;
            return false;
        }
        const uint32_t before = p.fActualTransferCount;
        const uint32_t lines = std::min(linesPerRead, p.fTotalLines - before);
        p.fDataBuffer = buffer.data();
        p.fTransferSize = lines * rowBytes;
        if (!session.run(kReadDataSCANLIB, "reading the page", error))
            return false;
        const uint32_t got = p.fActualTransferCount - before;
        if (got == 0 || got > lines) {
            error = "reading the page failed: the library delivered no lines";
            return false;
        }
        if (!file.writeRows(buffer.data(), got, rowBytes, error))
            return false;
        runProgress().reading(p.fActualTransferCount, p.fTotalLines, rowBytes);
    }
    runProgress().finish();
    return true;
}

std::string summaryLine(const SCANLIBParam& p, const ScanOptions& o) {
    char text[128];
    std::snprintf(text, sizeof text, "Scanned %u x %u pixels, %u x %u dpi, to ", p.fWidth,
                  p.fTotalLines, o.dpiX, o.dpiY);
    return text + o.output;
}

// "color, 1.2 MB": the mode and the bytes the library delivered.
std::string summaryDetails(const SCANLIBParam& p, ColourMode mode) {
    const char* name = mode == ColourMode::kLineart ? "lineart"
                       : mode == ColourMode::kGray  ? "gray"
                                                    : "color";
    char text[64];
    std::snprintf(text, sizeof text, "%s, %.1f MB", name,
                  double(p.fRowbytes) * double(p.fTotalLines) / 1e6);
    return text;
}

}  // namespace

ScanOutcome scanToFile(const Target& target, ScanOptions options, std::string& error) {
    FileFormat format = FileFormat::kPnm;
    if (!formatFromName(options.output, options.mode, format, error))
        return ScanOutcome::kRefused;
    DeviceSession session;
    if (!session.open(target, error) || !session.run(kInitializeSCANLIB, "initialize", error) ||
        !session.run(kDeviceSearchSCANLIB, "device search", error) ||
        !session.run(kGetScannerModeSCANLIB, "mode sense", error))
        return ScanOutcome::kFailed;
    if (!fitToScanner(session.param(), options, error))
        return ScanOutcome::kRefused;

    const InterruptScope interrupts;  // from here on Ctrl-C stops the scan, which then releases
    Reservation reservation(session);
    if (!reservation.reserve(error) || !selectSource(session, options.source, error))
        return ScanOutcome::kFailed;
    const std::string workDir = std::filesystem::temp_directory_path().string();
    setRequest(session.param(), options, workDir);
    if (!session.run(kSetToStartSCANLIB, "starting the scan", error) ||
        !session.run(kShadingWaitSCANLIB, "waiting for the scanner", error) ||
        !waitUntilReady(session, error))
        return ScanOutcome::kFailed;

    const SCANLIBParam& p = session.param();
    PageFile file(options.output, format);
    const PageFormat page{options.mode, p.fWidth, p.fTotalLines, options.dpiX, options.dpiY};
    setPartialFile(file.temporaryPath());
    if (!file.begin(page, error) || !readPage(session, file, error) || !file.commit(error))
        return ScanOutcome::kFailed;
    runProgress().summary(summaryLine(p, options), summaryDetails(p, options.mode));
    return ScanOutcome::kDone;
}

void prepareScanRequest(SCANLIBParam& param, const ScanOptions& options,
                        const std::string& workDir) {
    setRequest(param, options, workDir);
}

bool selectScanSource(DeviceSession& session, Source source, std::string& error) {
    return selectSource(session, source, error);
}

bool waitForPage(DeviceSession& session, std::string& error) {
    return waitUntilReady(session, error);
}

}  // namespace kvarn_scan
