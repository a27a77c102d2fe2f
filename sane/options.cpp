#include "options.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvarn::sane {

namespace {

constexpr double kUnitsPerInch = 1200.0;
constexpr double kMillimetresPerInch = 25.4;
constexpr SANE_Int kPreviewDpi = 75;
constexpr SANE_Int kDefaultDpi = 150;
constexpr SANE_Int kMaxDpi = 32767;  // the request's resolution is a signed 16-bit value

constexpr const char* kFlatbed = "Flatbed";
constexpr const char* kFeeder = "ADF Front";
constexpr const char* kDuplex = "ADF Duplex";
constexpr const char* kNoCompression = "None";
constexpr const char* kJpegLevels[3] = {"JPEG High", "JPEG Medium", "JPEG Low"};

// A length of the capability block, in the scanner's unit, as 1/1200 inch.
int32_t unitsFromDevice(uint32_t value, uint16_t unit) {
    if (unit == 0)
        return 0;
    return static_cast<int32_t>(static_cast<double>(value) * kUnitsPerInch / unit);
}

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
    : caps_(capabilities), readButton_(std::move(readButton)) {
    modes_.set(
        {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY, SANE_VALUE_SCAN_MODE_COLOR});
    std::vector<std::string> sources;
    if (caps_.maxXsizePlaten > 0 && caps_.maxYsizePlaten > 0)
        sources.push_back(kFlatbed);
    if (caps_.type != 0) {
        sources.push_back(kFeeder);
        if (caps_.both != 0)
            sources.push_back(kDuplex);
    }
    if (sources.empty())
        sources.push_back(kFlatbed);
    sources_.set(sources);
    mode_ = SANE_VALUE_SCAN_MODE_COLOR;
    source_ = sources_.texts.front();
    compression_ = kNoCompression;

    const SANE_Int low = std::max<SANE_Int>({1, caps_.minResoX, caps_.minResoY});
    SANE_Int high = std::min<SANE_Int>(caps_.maxResoX, caps_.maxResoY);
    if (high == 0 || high > kMaxDpi)
        high = kMaxDpi;
    resolutionRange_ = {low, std::max(low, high), 1};
    resolution_ = clampTo(kDefaultDpi, resolutionRange_);
    thresholdRange_ = {0, 255, 1};
    describe();
    updateRanges();
    tlx_ = tly_ = 0;
    brx_ = xRange_.max;
    bry_ = yRange_.max;
    updateCompressionList();
    updateActive();
}

void Options::describe() {
    desc_[kNumOptions] = option(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS,
                                SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT, SANE_UNIT_NONE);
    desc_[kNumOptions].cap = SANE_CAP_SOFT_DETECT;

    desc_[kModeGroup] = group(SANE_TITLE_SCAN_MODE);
    desc_[kMode] = option(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE,
                          SANE_TYPE_STRING, SANE_UNIT_NONE);
    setList(desc_[kMode], modes_.list, modes_.texts);
    desc_[kResolution] = option(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                                SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI);
    desc_[kResolution].constraint_type = SANE_CONSTRAINT_RANGE;
    desc_[kResolution].constraint.range = &resolutionRange_;
    desc_[kSource] = option(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE,
                            SANE_TYPE_STRING, SANE_UNIT_NONE);
    setList(desc_[kSource], sources_.list, sources_.texts);
    desc_[kPreview] = option(SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW, SANE_DESC_PREVIEW,
                             SANE_TYPE_BOOL, SANE_UNIT_NONE);

    desc_[kGeometryGroup] = group(SANE_TITLE_GEOMETRY);
    desc_[kTopLeftX] = option(SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X,
                              SANE_TYPE_FIXED, SANE_UNIT_MM);
    desc_[kTopLeftY] = option(SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y,
                              SANE_TYPE_FIXED, SANE_UNIT_MM);
    desc_[kBottomRightX] = option(SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X,
                                  SANE_TYPE_FIXED, SANE_UNIT_MM);
    desc_[kBottomRightY] = option(SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y,
                                  SANE_TYPE_FIXED, SANE_UNIT_MM);
    for (SANE_Int i : {kTopLeftX, kBottomRightX}) {
        desc_[i].constraint_type = SANE_CONSTRAINT_RANGE;
        desc_[i].constraint.range = &xRange_;
    }
    for (SANE_Int i : {kTopLeftY, kBottomRightY}) {
        desc_[i].constraint_type = SANE_CONSTRAINT_RANGE;
        desc_[i].constraint.range = &yRange_;
    }

    desc_[kEnhancementGroup] = group(SANE_TITLE_ENHANCEMENT);
    desc_[kThreshold] = option(SANE_NAME_THRESHOLD, SANE_TITLE_THRESHOLD, SANE_DESC_THRESHOLD,
                               SANE_TYPE_INT, SANE_UNIT_NONE);
    desc_[kThreshold].constraint_type = SANE_CONSTRAINT_RANGE;
    desc_[kThreshold].constraint.range = &thresholdRange_;

    desc_[kAdvancedGroup] = group(SANE_TITLE_ADVANCED);
    desc_[kCompression] = option("compression", "Transfer compression",
                                 "JPEG level of the transfer from the scanner; the library "
                                 "decompresses it, so only quality and speed change",
                                 SANE_TYPE_STRING, SANE_UNIT_NONE);
    desc_[kCompression].cap |= SANE_CAP_ADVANCED;

    desc_[kSensorGroup] = group(SANE_TITLE_SENSORS);
    desc_[kScanButton] =
        option(SANE_NAME_SCAN, SANE_TITLE_SCAN, SANE_DESC_SCAN, SANE_TYPE_BOOL, SANE_UNIT_NONE);
    desc_[kScanButton].cap = SANE_CAP_SOFT_DETECT | SANE_CAP_HARD_SELECT | SANE_CAP_ADVANCED;
}

// The area's ranges follow the source: the platen, or the feeder.
void Options::updateRanges() {
    const bool flatbed = source_ == kFlatbed;
    const uint16_t unit = caps_.MeasuementUnit;
    const int32_t width = unitsFromDevice(flatbed ? caps_.maxXsizePlaten : caps_.maxXsizeSPF, unit);
    const int32_t height =
        unitsFromDevice(flatbed ? caps_.maxYsizePlaten : caps_.maxYsizeSPF, unit);
    xRange_ = {0, fixedMillimetres(width), 0};
    yRange_ = {0, fixedMillimetres(height), 0};
}

void Options::updateCompressionList() {
    std::vector<std::string> levels = {kNoCompression};
    const uint16_t* offered = nullptr;
    if (mode_ == SANE_VALUE_SCAN_MODE_COLOR)
        offered = &caps_.jpegColorH;
    else if (mode_ == SANE_VALUE_SCAN_MODE_GRAY)
        offered = &caps_.jpegGrayH;
    for (size_t i = 0; offered && i < 3; ++i) {
        if (offered[i])
            levels.push_back(kJpegLevels[i]);
    }
    compressions_.set(levels);
    setList(desc_[kCompression], compressions_.list, compressions_.texts);
    if (!contains(compressions_.texts, compression_))
        compression_ = kNoCompression;
}

void Options::updateActive() {
    setActive(desc_[kThreshold], mode_ == SANE_VALUE_SCAN_MODE_LINEART);
    setActive(desc_[kCompression], compressions_.texts.size() > 1);
}

const SANE_Option_Descriptor* Options::descriptor(SANE_Int option) const {
    if (option < 0 || option >= kOptionCount)
        return nullptr;
    return &desc_[option];
}

SANE_Status Options::control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
    if (info)
        *info = 0;
    if (option < 0 || option >= kOptionCount || desc_[option].type == SANE_TYPE_GROUP)
        return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        if (!value || !SANE_OPTION_IS_ACTIVE(desc_[option].cap))
            return SANE_STATUS_INVAL;
        return getValue(option, value);
    }
    if (action == SANE_ACTION_SET_VALUE) {
        if (!value || !SANE_OPTION_IS_SETTABLE(desc_[option].cap) ||
            !SANE_OPTION_IS_ACTIVE(desc_[option].cap))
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
            return copyText(mode_);
        case kSource:
            return copyText(source_);
        case kCompression:
            return copyText(compression_);
        case kResolution:
            *word = resolution_;
            return SANE_STATUS_GOOD;
        case kPreview:
            *word = preview_;
            return SANE_STATUS_GOOD;
        case kTopLeftX:
            *word = tlx_;
            return SANE_STATUS_GOOD;
        case kTopLeftY:
            *word = tly_;
            return SANE_STATUS_GOOD;
        case kBottomRightX:
            *word = brx_;
            return SANE_STATUS_GOOD;
        case kBottomRightY:
            *word = bry_;
            return SANE_STATUS_GOOD;
        case kThreshold:
            *word = threshold_;
            return SANE_STATUS_GOOD;
        case kScanButton:
            *word = readButton_ && readButton_() ? SANE_TRUE : SANE_FALSE;
            return SANE_STATUS_GOOD;
        default:
            return SANE_STATUS_INVAL;
    }
}

SANE_Status Options::setValue(SANE_Int option, void* value, SANE_Int* info) {
    SANE_Int flags = 0;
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
        case kMode:
        case kSource:
        case kCompression: {
            const std::string text(static_cast<const char*>(value));
            const Strings& allowed = option == kMode     ? modes_
                                     : option == kSource ? sources_
                                                         : compressions_;
            if (!contains(allowed.texts, text))
                return SANE_STATUS_INVAL;
            if (option == kMode) {
                mode_ = text;
                updateCompressionList();
                updateActive();
                flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
            } else if (option == kSource) {
                const bool wholeArea =
                    tlx_ == 0 && tly_ == 0 && brx_ == xRange_.max && bry_ == yRange_.max;
                source_ = text;
                updateRanges();
                // The whole bed stays the whole bed; any other area is cut to the new one.
                if (wholeArea) {
                    brx_ = xRange_.max;
                    bry_ = yRange_.max;
                }
                tlx_ = clampTo(tlx_, xRange_);
                brx_ = clampTo(brx_, xRange_);
                tly_ = clampTo(tly_, yRange_);
                bry_ = clampTo(bry_, yRange_);
                flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
            } else {
                compression_ = text;
            }
            break;
        }
        case kResolution:
            setInRange(resolution_, resolutionRange_);
            break;
        case kThreshold:
            setInRange(threshold_, thresholdRange_);
            break;
        case kTopLeftX:
            setInRange(tlx_, xRange_);
            break;
        case kTopLeftY:
            setInRange(tly_, yRange_);
            break;
        case kBottomRightX:
            setInRange(brx_, xRange_);
            break;
        case kBottomRightY:
            setInRange(bry_, yRange_);
            break;
        case kPreview:
            if (word != SANE_TRUE && word != SANE_FALSE)
                return SANE_STATUS_INVAL;
            preview_ = word;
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
    s.mode = mode_ == SANE_VALUE_SCAN_MODE_LINEART ? Mode::kLineart
             : mode_ == SANE_VALUE_SCAN_MODE_GRAY  ? Mode::kGray
                                                   : Mode::kColor;
    s.source = source_ == kFlatbed  ? Source::kFlatbed
               : source_ == kFeeder ? Source::kFeeder
                                    : Source::kDuplex;
    s.dpi = resolution_;
    if (preview_)
        s.dpi = clampTo(std::min(kPreviewDpi, resolution_), resolutionRange_);
    // Corners given the wrong way round span the same area.
    const int32_t maxX = unitsFromFixed(xRange_.max), maxY = unitsFromFixed(yRange_.max);
    const int32_t x0 = unitsFromFixed(std::min(tlx_, brx_));
    const int32_t x1 = std::min(maxX, unitsFromFixed(std::max(tlx_, brx_)));
    const int32_t y0 = unitsFromFixed(std::min(tly_, bry_));
    const int32_t y1 = std::min(maxY, unitsFromFixed(std::max(tly_, bry_)));
    s.left = x0;
    s.top = y0;
    s.width = std::max(0, x1 - x0);
    s.height = std::max(0, y1 - y0);
    s.threshold = threshold_;
    for (uint32_t i = 0; i < 3; ++i) {
        if (compression_ == kJpegLevels[i])
            s.compression = i + 1;
    }
    return s;
}

}  // namespace kvarn::sane
