// The options of one handle, with SANE's standard names, built from the scanner's capability
// block: scan mode, resolution, source, preview, the scan area in millimetres, the lineart
// threshold, the JPEG transfer levels (advanced) and the scan button (read only).
#pragma once

#include <sane/sane.h>

#include <functional>
#include <string>
#include <vector>

#include "kvarn/scanlib.h"

namespace kvarn::sane {

enum class Mode { kLineart, kGray, kColor };
enum class Source { kFlatbed, kFeeder, kDuplex };

// What one page is scanned with; lengths in 1/1200 inch.
struct ScanSettings {
    Mode mode = Mode::kColor;
    Source source = Source::kFlatbed;
    int dpi = 150;
    int32_t left = 0, top = 0, width = 0, height = 0;
    int threshold = 128;
    uint32_t compression = 0;  // 0 none, 1-3 JPEG high, medium, low
};

enum OptionIndex : SANE_Int {
    kNumOptions,
    kModeGroup,
    kMode,
    kResolution,
    kSource,
    kPreview,
    kGeometryGroup,
    kTopLeftX,
    kTopLeftY,
    kBottomRightX,
    kBottomRightY,
    kEnhancementGroup,
    kThreshold,
    kAdvancedGroup,
    kCompression,
    kSensorGroup,
    kScanButton,
    kOptionCount
};

class Options {
  public:
    // `readButton` answers the button option (true once after each press).
    Options(const SCANLIBParam& capabilities, std::function<bool()> readButton);
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    const SANE_Option_Descriptor* descriptor(SANE_Int option) const;
    SANE_Status control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
    ScanSettings settings() const;

  private:
    struct Strings {
        std::vector<std::string> texts;
        std::vector<SANE_String_Const> list;  // texts, then null
        void set(std::vector<std::string> values);
    };

    void describe();
    void updateRanges();
    void updateCompressionList();
    void updateActive();
    SANE_Status setValue(SANE_Int option, void* value, SANE_Int* info);
    SANE_Status getValue(SANE_Int option, void* value);

    SCANLIBParam caps_;
    std::function<bool()> readButton_;
    SANE_Option_Descriptor desc_[kOptionCount] = {};
    Strings modes_, sources_, compressions_;
    SANE_Range resolutionRange_{}, xRange_{}, yRange_{}, thresholdRange_{};

    std::string mode_, source_, compression_;
    SANE_Int resolution_ = 150;
    SANE_Bool preview_ = SANE_FALSE;
    SANE_Fixed tlx_ = 0, tly_ = 0, brx_ = 0, bry_ = 0;
    SANE_Int threshold_ = 128;
};

}  // namespace kvarn::sane
