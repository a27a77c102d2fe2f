#include "scan.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "interrupt.h"
#include "kvarn/client/page_reader.h"
#include "output_target.h"
#include "page_output.h"
#include "progress.h"

namespace kvarn::scan_tool {

namespace {

// Lines of one read: about this many bytes, so memory stays small whatever the page size.
constexpr uint32_t kReadBytes = 1u << 20;

client::Mode kitMode(ColourMode mode) {
    return mode == ColourMode::kLineart ? client::Mode::kLineart
           : mode == ColourMode::kGray  ? client::Mode::kGray
                                        : client::Mode::kColor;
}

// Reads one page's lines into the output as the library delivers them.
bool readPage(client::PageReader& reader, PageOutput& output, std::string& error) {
    const uint32_t rowBytes = reader.rowBytes();
    const uint32_t linesPerRead =
        std::max<uint32_t>(1, kReadBytes / std::max<uint32_t>(rowBytes, 1));
    std::vector<uint8_t> buffer(size_t{linesPerRead} * rowBytes);
    while (!reader.done()) {
        uint32_t got = 0;
        if (!reader.read(buffer.data(), buffer.size(), 0, got, error) ||
            !output.writeRows(buffer.data(), got, rowBytes, error))
            return false;
        runProgress().reading(reader.linesRead(), reader.lines(), rowBytes);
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

// One page: the request, the start, the wait and the lines into the output.
bool scanPage(Connection& connection, const client::ScanSettings& settings,
              const ScanOptions& options, PageOutput& output, std::vector<Summary>& summaries,
              std::string& error) {
    client::Session& session = connection.session();
    client::fillRequest(session.param(), settings, session.workFolder());
    client::PageReader reader(connection.library(), session.param(), readerOptions());
    if (!reader.start(error))
        return false;
    const SCANLIBParam& p = session.param();
    const PageFormat page{options.mode, reader.width(), reader.lines(), options.dpiX, options.dpiY};
    if (!output.beginPage(page, error))
        return false;
    setPartialFile(output.temporaryPath());
    if (!readPage(reader, output, error) || !output.endPage(error))
        return false;
    summaries.push_back(
        {summaryLine(p, options, shownName(output.path())), summaryDetails(p, options.mode)});
    if (!output.pending())
        showSummaries(summaries);
    return true;
}

}  // namespace

client::Source kitSource(Source source) {
    return source == Source::kFlatbed  ? client::Source::kFlatbed
           : source == Source::kFeeder ? client::Source::kFeeder
                                       : client::Source::kDuplex;
}

client::ScanSettings scanSettings(const ScanOptions& o) {
    client::ScanSettings s;
    s.mode = kitMode(o.mode);
    s.source = kitSource(o.source);
    s.dpiX = static_cast<int>(o.dpiX);
    s.dpiY = static_cast<int>(o.dpiY);
    s.area = {o.left, o.top, o.width, o.height};
    s.threshold = o.threshold;
    s.gamma = o.gamma;
    s.gammaTable = o.gammaTable;
    s.reverse = o.reverse;
    s.rotate = o.rotate;
    if (o.lamp)
        s.lamp = static_cast<int16_t>(*o.lamp);
    s.draft = o.draft;
    s.bgRemoval = o.bgRemoval;
    s.dynamicThreshold = o.dynamicThreshold;
    if (o.jpeg && *o.jpeg != JpegLevel::kLowest)
        s.jpeg = static_cast<client::JpegLevel>(*o.jpeg);
    // Zero unless --width/--height: the size follows from the area and resolution.
    s.outWidth = o.requestWidth;
    s.outHeight = o.requestHeight;
    return s;
}

client::ReaderOptions readerOptions() {
    client::ReaderOptions r;
    r.stop = &stopFlag();
    r.acquiring = [](int16_t percent) { runProgress().acquiring(percent); };
    return r;
}

ScanOutcome scanToFile(const Target& target, ScanOptions options, std::string& error) {
    FileFormat format = FileFormat::kPnm;
    bool numbered = false;
    if (!completeOptions(options, error) || !planOutput(options, format, numbered, error))
        return ScanOutcome::kRefused;
    Connection connection;
    if (!connection.open(target, error))
        return ScanOutcome::kFailed;
    client::Session& session = connection.session();
    if (!fitToScanner(session.modeSense(), options, error))
        return ScanOutcome::kRefused;

    const InterruptScope interrupts;  // from here on Ctrl-C stops the scan, which then releases
    if (!session.reserve(kitSource(options.source), error))
        return ScanOutcome::kFailed;
    const client::ScanSettings settings = scanSettings(options);
    PageOutput output(options.output, format, numbered,
                      options.pngLevel.value_or(kDefaultPngLevel));
    const uint32_t limit = pageLimit(options);
    const bool feeder = options.source != Source::kFlatbed;
    const bool duplex = options.source == Source::kDuplex;
    bool emptied = false;
    std::vector<Summary> summaries;
    for (uint32_t page = 0; limit == 0 || page < limit; ++page) {
        if (stopRequested()) {
            error = client::kStoppedText;
            return ScanOutcome::kFailed;
        }
        // A duplex sheet's back follows its front without a new sheet.
        const bool newSheet = !duplex || page % 2 == 0;
        if (feeder && page > 0 && newSheet) {
            bool paper = false;
            if (!session.feederHasPaper(paper, error))
                return ScanOutcome::kFailed;
            if (!paper) {
                emptied = true;
                break;
            }
        }
        if (!scanPage(connection, settings, options, output, summaries, error))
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

}  // namespace kvarn::scan_tool
