// The options of one handle, with SANE's standard names, built from the scanner's capability
// block: scan mode, resolution, source, preview, the scan area in millimetres, the lineart
// threshold, a custom gamma vector (gray and colour), the JPEG transfer levels (advanced) and the
// scan button (a read-only sensor).
#pragma once

#include <sane/sane.h>

#include <functional>
#include <string>
#include <vector>

#include "kvarn/client/scan_request.h"
#include "kvarn/scanlib.h"

namespace kvarn::sane {

using client::Mode;
using client::ScanSettings;
using client::Source;

// Entries of the gamma vector, each 0 to 255.
inline constexpr size_t kGammaEntries = 256;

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
    kCustomGamma,
    kGammaVector,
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
    SANE_Status setText(SANE_Int option, const std::string& text, SANE_Int& flags);
    SANE_Status setGammaVector(const SANE_Word* values, SANE_Int& flags);
    SANE_Status getValue(SANE_Int option, void* value);

    SCANLIBParam m_caps;
    std::function<bool()> m_readButton;
    SANE_Option_Descriptor m_desc[kOptionCount] = {};
    Strings m_modes, m_sources, m_compressions;
    SANE_Range m_resolutionRange{}, m_xRange{}, m_yRange{}, m_thresholdRange{}, m_gammaRange{};

    std::string m_mode, m_source, m_compression;
    SANE_Int m_resolution = 150;
    SANE_Bool m_preview = SANE_FALSE;
    SANE_Fixed m_tlx = 0, m_tly = 0, m_brx = 0, m_bry = 0;
    SANE_Int m_threshold = 128;
    SANE_Bool m_customGamma = SANE_FALSE;
    std::vector<SANE_Word> m_gamma;
};

}  // namespace kvarn::sane
