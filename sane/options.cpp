#include "options.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvarn::sane {

namespace {

constexpr double kUnitsPerInch = client::kUnitsPerInch;
constexpr double kMillimetresPerInch = 25.4;
constexpr SANE_Int kPreviewDpi = 75;
constexpr SANE_Int kDefaultDpi = 150;
constexpr SANE_Int kMaxDpi = 32767;  // the request's resolution is a signed 16-bit value

constexpr const char* kFlatbed = "Flatbed";
constexpr const char* kFeeder = "ADF Front";
constexpr const char* kDuplex = "ADF Duplex";
constexpr const char* kNoCompression = "None";
constexpr const char* kJpegLevels[3] = {"JPEG High", "JPEG Medium", "JPEG Low"};

using client::unitsFromDevice;

SANE_Fixed fixedMillimetres(int32_t units) {
    return SANE_FIX(units * kMillimetresPerInch / kUnitsPerInch);
}

int32_t unitsFromFixed(SANE_Fixed mm) {
    return static_cast<int32_t>(std::lround(SANE_UNFIX(mm) * kUnitsPerInch / kMillimetresPerInch));
}

SANE_Option_Descriptor group(const char* title) {
    SANE_Option_Descriptor d{};
    d.name = "";
    d.title = title;
    d.desc = "";
    d.type = SANE_TYPE_GROUP;
    d.cap = 0;
    d.size = 0;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

SANE_Option_Descriptor option(const char* name, const char* title, const char* desc,
                              SANE_Value_Type type, SANE_Unit unit) {
    SANE_Option_Descriptor d{};
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = sizeof(SANE_Word);
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

void setList(SANE_Option_Descriptor& d, const std::vector<SANE_String_Const>& list,
             const std::vector<std::string>& texts) {
    size_t longest = 1;
    for (const std::string& t : texts)
        longest = std::max(longest, t.size() + 1);
    d.size = static_cast<SANE_Int>(longest);
    d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d.constraint.string_list = list.data();
}

template <class T>
T clampTo(T value, const SANE_Range& range) {
    return std::clamp<T>(value, range.min, range.max);
}

void setActive(SANE_Option_Descriptor& d, bool active) {
    if (active)
        d.cap &= ~SANE_CAP_INACTIVE;
    else
        d.cap |= SANE_CAP_INACTIVE;
}

bool contains(const std::vector<std::string>& texts, const std::string& value) {
    return std::find(texts.begin(), texts.end(), value) != texts.end();
}

}  // namespace

void Options::Strings::set(std::vector<std::string> values) {
    texts = std::move(values);
    list.clear();
    for (const std::string& t : texts)
        list.push_back(t.c_str());
    list.push_back(nullptr);
}

Options::Options(const SCANLIBParam& capabilities, std::function<bool()> readButton)
    : m_caps(capabilities), m_readButton(std::move(readButton)) {
    m_modes.set(
        {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY, SANE_VALUE_SCAN_MODE_COLOR});
    std::vector<std::string> sources;
    if (m_caps.maxXsizePlaten > 0 && m_caps.maxYsizePlaten > 0)
        sources.push_back(kFlatbed);
    if (m_caps.type != 0) {
        sources.push_back(kFeeder);
        if (m_caps.both != 0)
            sources.push_back(kDuplex);
    }
    if (sources.empty())
        sources.push_back(kFlatbed);
    m_sources.set(sources);
    m_mode = SANE_VALUE_SCAN_MODE_COLOR;
    m_source = m_sources.texts.front();
    m_compression = kNoCompression;

    const SANE_Int low = std::max<SANE_Int>({1, m_caps.minResoX, m_caps.minResoY});
    SANE_Int high = std::min<SANE_Int>(m_caps.maxResoX, m_caps.maxResoY);
    if (high == 0 || high > kMaxDpi)
        high = kMaxDpi;
    m_resolutionRange = {low, std::max(low, high), 1};
    m_resolution = clampTo(kDefaultDpi, m_resolutionRange);
    m_thresholdRange = {0, 255, 1};
    m_gammaRange = {0, 255, 1};
    m_gamma.resize(kGammaEntries);
    for (size_t i = 0; i < kGammaEntries; ++i)
        m_gamma[i] = static_cast<SANE_Word>(i);
    describe();
    updateRanges();
    m_tlx = m_tly = 0;
    m_brx = m_xRange.max;
    m_bry = m_yRange.max;
    updateCompressionList();
    updateActive();
}

void Options::describe() {
    m_desc[kNumOptions] = option(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS,
                                 SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT, SANE_UNIT_NONE);
    m_desc[kNumOptions].cap = SANE_CAP_SOFT_DETECT;

    m_desc[kModeGroup] = group(SANE_TITLE_SCAN_MODE);
    m_desc[kMode] = option(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE,
                           SANE_TYPE_STRING, SANE_UNIT_NONE);
    setList(m_desc[kMode], m_modes.list, m_modes.texts);
    m_desc[kResolution] = option(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                                 SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI);
    m_desc[kResolution].constraint_type = SANE_CONSTRAINT_RANGE;
    m_desc[kResolution].constraint.range = &m_resolutionRange;
    m_desc[kSource] = option(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE,
                             SANE_TYPE_STRING, SANE_UNIT_NONE);
    setList(m_desc[kSource], m_sources.list, m_sources.texts);
    m_desc[kPreview] = option(SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW, SANE_DESC_PREVIEW,
                              SANE_TYPE_BOOL, SANE_UNIT_NONE);

    m_desc[kGeometryGroup] = group(SANE_TITLE_GEOMETRY);
    m_desc[kTopLeftX] = option(SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X,
                               SANE_TYPE_FIXED, SANE_UNIT_MM);
    m_desc[kTopLeftY] = option(SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y,
                               SANE_TYPE_FIXED, SANE_UNIT_MM);
    m_desc[kBottomRightX] = option(SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X,
                                   SANE_TYPE_FIXED, SANE_UNIT_MM);
    m_desc[kBottomRightY] = option(SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y,
                                   SANE_TYPE_FIXED, SANE_UNIT_MM);
    for (SANE_Int i : {kTopLeftX, kBottomRightX}) {
        m_desc[i].constraint_type = SANE_CONSTRAINT_RANGE;
        m_desc[i].constraint.range = &m_xRange;
    }
    for (SANE_Int i : {kTopLeftY, kBottomRightY}) {
        m_desc[i].constraint_type = SANE_CONSTRAINT_RANGE;
        m_desc[i].constraint.range = &m_yRange;
    }

    m_desc[kEnhancementGroup] = group(SANE_TITLE_ENHANCEMENT);
    m_desc[kThreshold] = option(SANE_NAME_THRESHOLD, SANE_TITLE_THRESHOLD, SANE_DESC_THRESHOLD,
                                SANE_TYPE_INT, SANE_UNIT_NONE);
    m_desc[kThreshold].constraint_type = SANE_CONSTRAINT_RANGE;
    m_desc[kThreshold].constraint.range = &m_thresholdRange;
    m_desc[kCustomGamma] = option(SANE_NAME_CUSTOM_GAMMA, SANE_TITLE_CUSTOM_GAMMA,
                                  SANE_DESC_CUSTOM_GAMMA, SANE_TYPE_BOOL, SANE_UNIT_NONE);
    m_desc[kGammaVector] = option(SANE_NAME_GAMMA_VECTOR, SANE_TITLE_GAMMA_VECTOR,
                                  SANE_DESC_GAMMA_VECTOR, SANE_TYPE_INT, SANE_UNIT_NONE);
    m_desc[kGammaVector].size = static_cast<SANE_Int>(kGammaEntries * sizeof(SANE_Word));
    m_desc[kGammaVector].constraint_type = SANE_CONSTRAINT_RANGE;
    m_desc[kGammaVector].constraint.range = &m_gammaRange;

    m_desc[kAdvancedGroup] = group(SANE_TITLE_ADVANCED);
    m_desc[kCompression] = option("compression", "Transfer compression",
                                  "JPEG level of the transfer from the scanner; the library "
                                  "decompresses it, so only quality and speed change",
                                  SANE_TYPE_STRING, SANE_UNIT_NONE);
    m_desc[kCompression].cap |= SANE_CAP_ADVANCED;

    m_desc[kSensorGroup] = group(SANE_TITLE_SENSORS);
    m_desc[kScanButton] =
        option(SANE_NAME_SCAN, SANE_TITLE_SCAN, SANE_DESC_SCAN, SANE_TYPE_BOOL, SANE_UNIT_NONE);
    m_desc[kScanButton].cap = SANE_CAP_SOFT_DETECT | SANE_CAP_HARD_SELECT | SANE_CAP_ADVANCED;
}

// The area's ranges follow the source: the platen, or the feeder.
void Options::updateRanges() {
    const bool flatbed = m_source == kFlatbed;
    const uint16_t unit = m_caps.MeasuementUnit;
    const int32_t width =
        unitsFromDevice(flatbed ? m_caps.maxXsizePlaten : m_caps.maxXsizeSPF, unit);
    const int32_t height =
        unitsFromDevice(flatbed ? m_caps.maxYsizePlaten : m_caps.maxYsizeSPF, unit);
    m_xRange = {0, fixedMillimetres(width), 0};
    m_yRange = {0, fixedMillimetres(height), 0};
}

void Options::updateCompressionList() {
    std::vector<std::string> levels = {kNoCompression};
    const uint16_t* offered = nullptr;
    if (m_mode == SANE_VALUE_SCAN_MODE_COLOR)
        offered = &m_caps.jpegColorH;
    else if (m_mode == SANE_VALUE_SCAN_MODE_GRAY)
        offered = &m_caps.jpegGrayH;
    for (size_t i = 0; offered && i < 3; ++i) {
        if (offered[i])
            levels.push_back(kJpegLevels[i]);
    }
    m_compressions.set(levels);
    setList(m_desc[kCompression], m_compressions.list, m_compressions.texts);
    if (!contains(m_compressions.texts, m_compression))
        m_compression = kNoCompression;
}

void Options::updateActive() {
    const bool lineart = m_mode == SANE_VALUE_SCAN_MODE_LINEART;
    setActive(m_desc[kThreshold], lineart);
    // The library's gamma tables are for gray and colour.
    setActive(m_desc[kCustomGamma], !lineart);
    setActive(m_desc[kGammaVector], !lineart && m_customGamma == SANE_TRUE);
    setActive(m_desc[kCompression], m_compressions.texts.size() > 1);
}

const SANE_Option_Descriptor* Options::descriptor(SANE_Int option) const {
    if (option < 0 || option >= kOptionCount)
        return nullptr;
    return &m_desc[option];
}

SANE_Status Options::control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
    if (info)
        *info = 0;
    if (option < 0 || option >= kOptionCount || m_desc[option].type == SANE_TYPE_GROUP)
        return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        if (!value || !SANE_OPTION_IS_ACTIVE(m_desc[option].cap))
            return SANE_STATUS_INVAL;
        return getValue(option, value);
    }
    if (action == SANE_ACTION_SET_VALUE) {
        if (!value || !SANE_OPTION_IS_SETTABLE(m_desc[option].cap) ||
            !SANE_OPTION_IS_ACTIVE(m_desc[option].cap))
            return SANE_STATUS_INVAL;
        return setValue(option, value, info);
    }
    // No option is set automatically.
    return SANE_STATUS_INVAL;
}

SANE_Status Options::getValue(SANE_Int option, void* value) {
    auto* word = static_cast<SANE_Word*>(value);
    auto copyText = [&](const std::string& text) {
        std::strcpy(static_cast<char*>(value), text.c_str());
        return SANE_STATUS_GOOD;
    };
    switch (option) {
        case kNumOptions:
            *word = kOptionCount;
            return SANE_STATUS_GOOD;
        case kMode:
            return copyText(m_mode);
        case kSource:
            return copyText(m_source);
        case kCompression:
            return copyText(m_compression);
        case kResolution:
            *word = m_resolution;
            return SANE_STATUS_GOOD;
        case kPreview:
            *word = m_preview;
            return SANE_STATUS_GOOD;
        case kTopLeftX:
            *word = m_tlx;
            return SANE_STATUS_GOOD;
        case kTopLeftY:
            *word = m_tly;
            return SANE_STATUS_GOOD;
        case kBottomRightX:
            *word = m_brx;
            return SANE_STATUS_GOOD;
        case kBottomRightY:
            *word = m_bry;
            return SANE_STATUS_GOOD;
        case kThreshold:
            *word = m_threshold;
            return SANE_STATUS_GOOD;
        case kCustomGamma:
            *word = m_customGamma;
            return SANE_STATUS_GOOD;
        case kGammaVector:
            std::memcpy(value, m_gamma.data(), m_gamma.size() * sizeof(SANE_Word));
            return SANE_STATUS_GOOD;
        case kScanButton:
            *word = m_readButton && m_readButton() ? SANE_TRUE : SANE_FALSE;
            return SANE_STATUS_GOOD;
        default:
            return SANE_STATUS_INVAL;
    }
}

SANE_Status Options::setText(SANE_Int option, const std::string& text, SANE_Int& flags) {
    const Strings& allowed = option == kMode     ? m_modes
                             : option == kSource ? m_sources
                                                 : m_compressions;
    if (!contains(allowed.texts, text))
        return SANE_STATUS_INVAL;
    if (option == kMode) {
        m_mode = text;
        updateCompressionList();
        updateActive();
        flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
    } else if (option == kSource) {
        const bool wholeArea =
            m_tlx == 0 && m_tly == 0 && m_brx == m_xRange.max && m_bry == m_yRange.max;
        m_source = text;
        updateRanges();
        // The whole bed stays the whole bed; any other area is cut to the new one.
        if (wholeArea) {
            m_brx = m_xRange.max;
            m_bry = m_yRange.max;
        }
        m_tlx = clampTo(m_tlx, m_xRange);
        m_brx = clampTo(m_brx, m_xRange);
        m_tly = clampTo(m_tly, m_yRange);
        m_bry = clampTo(m_bry, m_yRange);
        flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
    } else {
        m_compression = text;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status Options::setGammaVector(const SANE_Word* values, SANE_Int& flags) {
    for (size_t i = 0; i < kGammaEntries; ++i) {
        const SANE_Word v = clampTo<SANE_Word>(values[i], m_gammaRange);
        if (v != values[i])
            flags |= SANE_INFO_INEXACT;
        m_gamma[i] = v;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status Options::setValue(SANE_Int option, void* value, SANE_Int* info) {
    SANE_Int flags = 0;
    if (m_desc[option].type == SANE_TYPE_STRING) {
        // A value that fills the option's whole size without a NUL ends at the size.
        const char* text = static_cast<const char*>(value);
        const size_t size = static_cast<size_t>(m_desc[option].size);
        const SANE_Status status = setText(option, std::string(text, strnlen(text, size)), flags);
        if (status == SANE_STATUS_GOOD && info)
            *info = flags;
        return status;
    }
    if (option == kGammaVector) {
        setGammaVector(static_cast<const SANE_Word*>(value), flags);
        if (info)
            *info = flags;
        return SANE_STATUS_GOOD;
    }
    const auto word = *static_cast<SANE_Word*>(value);
    auto setInRange = [&](auto& target, const SANE_Range& range) {
        const SANE_Word adjusted = clampTo<SANE_Word>(word, range);
        if (adjusted != word) {
            flags |= SANE_INFO_INEXACT;
            *static_cast<SANE_Word*>(value) = adjusted;
        }
        target = adjusted;
        flags |= SANE_INFO_RELOAD_PARAMS;
    };
    switch (option) {
        case kResolution:
            setInRange(m_resolution, m_resolutionRange);
            break;
        case kThreshold:
            setInRange(m_threshold, m_thresholdRange);
            break;
        case kTopLeftX:
            setInRange(m_tlx, m_xRange);
            break;
        case kTopLeftY:
            setInRange(m_tly, m_yRange);
            break;
        case kBottomRightX:
            setInRange(m_brx, m_xRange);
            break;
        case kBottomRightY:
            setInRange(m_bry, m_yRange);
            break;
        case kPreview:
        case kCustomGamma:
            if (word != SANE_TRUE && word != SANE_FALSE)
                return SANE_STATUS_INVAL;
            (option == kPreview ? m_preview : m_customGamma) = word;
            if (option == kCustomGamma) {
                updateActive();
                flags |= SANE_INFO_RELOAD_OPTIONS;
            }
            flags |= SANE_INFO_RELOAD_PARAMS;
            break;
        default:
            return SANE_STATUS_INVAL;
    }
    if (info)
        *info = flags;
    return SANE_STATUS_GOOD;
}

ScanSettings Options::settings() const {
    ScanSettings s;
    s.mode = m_mode == SANE_VALUE_SCAN_MODE_LINEART ? Mode::kLineart
             : m_mode == SANE_VALUE_SCAN_MODE_GRAY  ? Mode::kGray
                                                    : Mode::kColor;
    s.source = m_source == kFlatbed  ? Source::kFlatbed
               : m_source == kFeeder ? Source::kFeeder
                                     : Source::kDuplex;
    s.dpiX = m_resolution;
    if (m_preview)
        s.dpiX = clampTo(std::min(kPreviewDpi, m_resolution), m_resolutionRange);
    s.dpiY = s.dpiX;
    // Corners given the wrong way round span the same area.
    const int32_t maxX = unitsFromFixed(m_xRange.max), maxY = unitsFromFixed(m_yRange.max);
    const int32_t x0 = unitsFromFixed(std::min(m_tlx, m_brx));
    const int32_t x1 = std::min(maxX, unitsFromFixed(std::max(m_tlx, m_brx)));
    const int32_t y0 = unitsFromFixed(std::min(m_tly, m_bry));
    const int32_t y1 = std::min(maxY, unitsFromFixed(std::max(m_tly, m_bry)));
    s.area = {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
    s.threshold = static_cast<int16_t>(m_threshold);
    for (size_t i = 0; i < 3; ++i) {
        if (m_compression == kJpegLevels[i])
            s.jpeg = static_cast<client::JpegLevel>(i);
    }
    if (SANE_OPTION_IS_ACTIVE(m_desc[kGammaVector].cap)) {
        // One vector for red, green and blue.
        s.gammaTable.resize(3 * kGammaEntries);
        for (size_t i = 0; i < s.gammaTable.size(); ++i)
            s.gammaTable[i] = static_cast<uint8_t>(m_gamma[i % kGammaEntries]);
    }
    return s;
}

}  // namespace kvarn::sane
