#include "scan.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "output_target.h"
#include "page_output.h"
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
// The sense of an empty feeder: not ready, medium not present.
constexpr uint16_t kSenseNotReady = 3;
constexpr uint16_t kSenseNoPaper = 0x3A;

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
    c.fThreshold = o.threshold.value_or(kThreshold);
    // The library inverts gray unless asked for reverse: reverse gives white as 255. In
    // lineart reverse is the negative.
    c.fReverseImage = o.mode == ColourMode::kGray || o.reverse ? 1 : 0;
    if (!o.gammaTable.empty()) {
        c.fGamma.num = 0;  // the tables are the caller's
        c.fGammaData = const_cast<uint8_t*>(o.gammaTable.data());
    } else {
        c.fGamma.num = o.gamma.value_or(kLinearGamma);
    }
    c.fRotate = o.rotate;
    c.fLampColor = o.lamp ? static_cast<int16_t>(*o.lamp) : 0;
    c.fDraft = o.draft ? 1 : 0;
    c.fBGRemoval = o.bgRemoval ? 1 : 0;
    c.fDynamicThreshold = o.dynamicThreshold ? 1 : 0;
    c.fCompressionXfer = o.jpeg ? static_cast<uint32_t>(*o.jpeg) + 1 : 0;
    c.fszWorkDir = workDir.c_str();
    // Zero unless --width/--height: the size follows from the area and resolution.
    param.fWidth = o.requestWidth;
    param.fHeight = o.requestHeight;
}

// A folder of the run's own for the library's work files (a rotated page passes through one of
// fixed name), in the temporary folder; removed with its contents when the object goes.
class WorkFolder {
  public:
    bool create(std::string& error) {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 16; ++attempt) {
            const auto path = base / ("kvarn-scan-work-" + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(path, ec)) {
                path_ = path.string();
                return true;
            }
        }
        error = "cannot create a work folder in " + base.string();
        return false;
    }
    ~WorkFolder() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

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

// Reads one page's lines into the output as the library delivers them.
bool readPage(DeviceSession& session, PageOutput& output, std::string& error) {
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
        if (!output.writeRows(buffer.data(), got, rowBytes, error))
            return false;
        runProgress().reading(p.fActualTransferCount, p.fTotalLines, rowBytes);
    }
    runProgress().finish();
    return true;
}

std::string summaryLine(const SCANLIBParam& p, const ScanOptions& o, const std::string& path) {
    char text[128];
    std::snprintf(text, sizeof text, "Scanned %u x %u pixels, %u x %u dpi, to ", p.fWidth,
                  p.fTotalLines, o.dpiX, o.dpiY);
    return text + path;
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

bool isNoPaper(const SCANLIBParam& p) {
    return p.status == STATUS_CHECKCONDITION && p.senseKey == kSenseNotReady &&
           p.senseCode == kSenseNoPaper;
}

// The summary lines of pages whose file is not complete yet: shown once it has its name.
struct Summary {
    std::string line;
    std::string details;
};

void showSummaries(std::vector<Summary>& summaries) {
    for (const Summary& s : summaries)
        runProgress().summary(s.line, s.details);
    summaries.clear();
}

// One page: the request, the start, the wait and the lines into the output.
bool scanPage(DeviceSession& session, const ScanOptions& options, const std::string& workDir,
              PageOutput& output, std::vector<Summary>& summaries, std::string& error) {
    setRequest(session.param(), options, workDir);
    if (!session.run(kSetToStartSCANLIB, "starting the scan", error) ||
        !session.run(kShadingWaitSCANLIB, "waiting for the scanner", error) ||
        !waitUntilReady(session, error))
        return false;
    const SCANLIBParam& p = session.param();
    const PageFormat page{options.mode, p.fWidth, p.fTotalLines, options.dpiX, options.dpiY};
    if (!output.beginPage(page, error))
        return false;
    setPartialFile(output.temporaryPath());
    if (!readPage(session, output, error) || !output.endPage(error))
        return false;
    summaries.push_back(
        {summaryLine(p, options, shownName(output.path())), summaryDetails(p, options.mode)});
    if (!output.pending())
        showSummaries(summaries);
    return true;
}

// How many pages a run scans; 0: until the feeder is empty.
uint32_t pageLimit(const ScanOptions& o) {
    if (o.pages)
        return o.pages;
    if (o.batch)
        return 0;
    return o.source == Source::kDuplex ? 2 : 1;
}

// The output's format and whether it is numbered; false with `error` for a name that cannot
// hold the pages asked for.
bool planOutput(const ScanOptions& o, FileFormat& format, bool& numbered, std::string& error) {
    if (o.format) {
        format = *o.format;
        if (!formatSupported(format, error))
            return false;
    } else if (!formatFromName(o.output, o.mode, format, error)) {
        return false;
    }
    if (!findNumberPattern(o.output, numbered, error))
        return false;
    if (!numbered && !outputUsable(o.output, format == FileFormat::kTiff, error))
        return false;
    if (o.batch && o.source == Source::kFlatbed && o.pages == 0) {
        error = "--batch on the flatbed needs --pages N (a feeder batch ends when it is empty)";
        return false;
    }
    if (pageLimit(o) != 1 && !numbered && format != FileFormat::kTiff) {
        error = "-o " + o.output +
                ": several pages need a page number in the name (page-%03d.png) or a .tif file";
        return false;
    }
    return true;
}

// Before each sheet after the first: whether the feeder has one. False with `error` when the
// check fails for another reason.
bool feederHasPaper(DeviceSession& session, bool& paper, std::string& error) {
    paper = session.run(kScannerReadyADFSCANLIB, "checking the feeder", error);
    if (paper || isNoPaper(session.param())) {
        error.clear();
        return true;
    }
    return false;
}

}  // namespace

ScanOutcome scanToFile(const Target& target, ScanOptions options, std::string& error) {
    FileFormat format = FileFormat::kPnm;
    bool numbered = false;
    if (!completeOptions(options, error) || !planOutput(options, format, numbered, error))
        return ScanOutcome::kRefused;
    WorkFolder ownWork;  // outlives the session, which holds the library's files until it ends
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
    std::string workDir = session.ownFolder();
    if (workDir.empty()) {
        if (!ownWork.create(error))
            return ScanOutcome::kFailed;
        workDir = ownWork.path();
    }
    PageOutput output(options.output, format, numbered,
                      options.pngLevel.value_or(kDefaultPngLevel));
    const uint32_t limit = pageLimit(options);
    const bool feeder = options.source != Source::kFlatbed;
    const bool duplex = options.source == Source::kDuplex;
    bool emptied = false;
    std::vector<Summary> summaries;
    for (uint32_t page = 0; limit == 0 || page < limit; ++page) {
        if (stopRequested()) {
            error = kStoppedText;
            return ScanOutcome::kFailed;
        }
        // A duplex sheet's back follows its front without a new sheet.
        const bool newSheet = !duplex || page % 2 == 0;
        if (feeder && page > 0 && newSheet) {
            bool paper = false;
            if (!feederHasPaper(session, paper, error))
                return ScanOutcome::kFailed;
            if (!paper) {
                emptied = true;
                break;
            }
        }
        if (!scanPage(session, options, workDir, output, summaries, error))
            return ScanOutcome::kFailed;
    }
    if (!output.finish(error))
        return ScanOutcome::kFailed;
    showSummaries(summaries);
    if (limit != 1)
        runProgress().note(std::to_string(output.pages()) + " pages" +
                           (emptied ? ", until the feeder was empty" : ""));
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
