#include "progress.h"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kvarn::scan_tool {

namespace {

// A bar drawn in place is redrawn at most this often (and always at a new percent's end).
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr double kMegabyte = 1e6;

bool isTerminal(std::FILE* file) {
#ifdef _WIN32
    return _isatty(_fileno(file)) != 0;
#else
    return ::isatty(::fileno(file)) != 0;
#endif
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Progress::configure(ProgressMode mode, std::FILE* out) {
    m_out = out;
    m_quiet = mode == ProgressMode::kQuiet;
    m_inPlace = isTerminal(out);
    m_bar = mode == ProgressMode::kShown || (mode == ProgressMode::kAuto && m_inPlace);
    m_start = Clock::now();
}

void Progress::draw(Stage stage, const char* text, int percent) {
    const auto now = Clock::now();
    const bool newStage = stage != m_stage;
    if (m_inPlace) {
        if (!newStage && percent == m_lastPercent && now - m_lastDraw < kRedrawInterval)
            return;
        if (newStage && m_open)
            std::fputc('\n', m_out);  // the acquisition's bar stays above the read's
        std::fprintf(m_out, "\r%-60s", text);
        m_open = true;
    } else {
        if (!newStage && percent == m_lastPercent)
            return;
        std::fprintf(m_out, "%s\n", text);
    }
    std::fflush(m_out);
    m_stage = stage;
    m_lastDraw = now;
    m_lastPercent = percent;
}

void Progress::acquiring(int percent) {
    if (!m_bar)
        return;
    percent = std::clamp(percent, 0, 100);
    char text[64];
    std::snprintf(text, sizeof text, "Acquiring %3d%%", percent);
    draw(Stage::kAcquiring, text, percent);
}

void Progress::reading(uint32_t lines, uint32_t total, uint32_t rowBytes) {
    if (!m_bar || total == 0)
        return;
    const int percent = static_cast<int>(uint64_t{lines} * 100 / total);
    char text[128];
    int n = std::snprintf(text, sizeof text, "Reading   %3d%%  %u/%u lines", percent, lines, total);
    // The rate counts from the first report on, so the setup before the first read is left out.
    if (!m_reading) {
        m_reading = true;
        m_readStart = Clock::now();
        m_firstLines = lines;
    } else if (const double seconds = secondsSince(m_readStart); seconds > 0 && n > 0) {
        const double bytes = double(lines - m_firstLines) * double(rowBytes);
        std::snprintf(text + n, sizeof text - size_t(n), "  %.1f MB/s",
                      bytes / kMegabyte / seconds);
    }
    draw(Stage::kReading, text, percent);
}

void Progress::finish() {
    if (m_open)
        std::fputc('\n', m_out);
    m_open = false;
    m_stage = Stage::kNone;
    m_lastPercent = -1;
    m_reading = false;
}

void Progress::summary(const std::string& line, const std::string& details) {
    finish();
    if (m_quiet)
        return;
    std::fprintf(m_out, "%s (%s, %.1f s)\n", line.c_str(), details.c_str(), secondsSince(m_start));
}

void Progress::note(const std::string& line) {
    finish();
    if (!m_quiet)
        std::fprintf(m_out, "%s\n", line.c_str());
}

Progress& runProgress() {
    static Progress progress;
    return progress;
}

}  // namespace kvarn::scan_tool
