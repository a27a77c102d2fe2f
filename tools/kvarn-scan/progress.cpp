#include "progress.h"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kvarn_scan {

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
    out_ = out;
    quiet_ = mode == ProgressMode::kQuiet;
    inPlace_ = isTerminal(out);
    bar_ = mode == ProgressMode::kShown || (mode == ProgressMode::kAuto && inPlace_);
    start_ = Clock::now();
}

void Progress::draw(Stage stage, const char* text, int percent) {
    const auto now = Clock::now();
    const bool newStage = stage != stage_;
    if (inPlace_) {
        if (!newStage && percent == lastPercent_ && now - lastDraw_ < kRedrawInterval)
            return;
        if (newStage && open_)
            std::fputc('\n', out_);  // the acquisition's bar stays above the read's
        std::fprintf(out_, "\r%-60s", text);
        open_ = true;
    } else {
        if (!newStage && percent == lastPercent_)
            return;
        std::fprintf(out_, "%s\n", text);
    }
    std::fflush(out_);
    stage_ = stage;
    lastDraw_ = now;
    lastPercent_ = percent;
}

void Progress::acquiring(int percent) {
    if (!bar_)
        return;
    percent = std::clamp(percent, 0, 100);
    char text[64];
    std::snprintf(text, sizeof text, "Acquiring %3d%%", percent);
    draw(Stage::kAcquiring, text, percent);
}

void Progress::reading(uint32_t lines, uint32_t total, uint32_t rowBytes) {
    if (!bar_ || total == 0)
        return;
    const int percent = static_cast<int>(uint64_t{lines} * 100 / total);
    char text[128];
    int n = std::snprintf(text, sizeof text, "Reading   %3d%%  %u/%u lines", percent, lines, total);
    // The rate counts from the first report on, so the setup before the first read is left out.
    if (!reading_) {
        reading_ = true;
        readStart_ = Clock::now();
        firstLines_ = lines;
    } else if (const double seconds = secondsSince(readStart_); seconds > 0 && n > 0) {
        const double bytes = double(lines - firstLines_) * double(rowBytes);
        std::snprintf(text + n, sizeof text - size_t(n), "  %.1f MB/s",
                      bytes / kMegabyte / seconds);
    }
    draw(Stage::kReading, text, percent);
}

void Progress::finish() {
    if (open_)
        std::fputc('\n', out_);
    open_ = false;
    stage_ = Stage::kNone;
    lastPercent_ = -1;
    reading_ = false;
}

void Progress::summary(const std::string& line, const std::string& details) {
    finish();
    if (quiet_)
        return;
    std::fprintf(out_, "%s (%s, %.1f s)\n", line.c_str(), details.c_str(), secondsSince(start_));
}

void Progress::note(const std::string& line) {
    finish();
    if (!quiet_)
        std::fprintf(out_, "%s\n", line.c_str());
}

Progress& runProgress() {
    static Progress progress;
    return progress;
}

}  // namespace kvarn_scan
