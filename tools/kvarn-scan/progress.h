// What a scan shows on stderr while it runs: a progress bar (the acquisition percent of a
// rotated scan, then the read: percent, lines, MB/s) and a one-line summary at the end. The bar
// is drawn in place on a terminal; forced onto a file or pipe it is one line per percent.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kvarn::scan_tool {

enum class ProgressMode {
    kAuto,   // a bar when stderr is a terminal
    kShown,  // a bar in any case (--progress)
    kQuiet   // neither bar nor summary (--quiet)
};

class Progress {
  public:
    void configure(ProgressMode mode, std::FILE* out = stderr);

    // The library's acquisition progress of a rotated scan, in percent.
    void acquiring(int percent);
    // Lines read so far of `total`, `rowBytes` each.
    void reading(uint32_t lines, uint32_t total, uint32_t rowBytes);
    // Ends the bar's line, if one was drawn.
    void finish();
    // The summary line: `line (details, the time since configure())`.
    void summary(const std::string& line, const std::string& details);
    // A line of its own, as the summary is (not when quiet).
    void note(const std::string& line);

  private:
    enum class Stage { kNone, kAcquiring, kReading };
    void draw(Stage stage, const char* text, int percent);

    using Clock = std::chrono::steady_clock;
    std::FILE* m_out = stderr;
    bool m_bar = false;
    bool m_inPlace = false;
    bool m_quiet = false;
    bool m_open = false;  // a bar line waits for its end
    int m_lastPercent = -1;
    Stage m_stage = Stage::kNone;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_lastDraw{};
    Clock::time_point m_readStart{};
    bool m_reading = false;
    uint32_t m_firstLines = 0;  // lines at the first read report
};

// The run's one progress display, set up by main from the options.
Progress& runProgress();

}  // namespace kvarn::scan_tool
