#include "kvarn/client/scan_request.h"

#include <algorithm>

namespace kvarn::client {

namespace {

constexpr int16_t kLinearGamma = 100;
constexpr int16_t kDefaultThreshold = 128;

int16_t colourMode(Mode mode) {
    return mode == Mode::kLineart ? 0 : mode == Mode::kGray ? 2 : 5;
}

int16_t bitsPerPixel(Mode mode) {
    return mode == Mode::kLineart ? 1 : mode == Mode::kGray ? 8 : 24;
}

Area wholeArea(uint32_t w, uint32_t h, uint16_t unit) {
    return {0, 0, unitsFromDevice(w, unit), unitsFromDevice(h, unit)};
}

// Half a device unit of slack, so a paper size that is the platen's size fits it.
int32_t slack(uint16_t unit) {
    return unit == 0 ? 0 : kUnitsPerInch / unit / 2 + 1;
}

}  // namespace

int32_t unitsFromDevice(uint32_t value, uint16_t unit) {
    if (unit == 0)
        return 0;
    return static_cast<int32_t>(static_cast<double>(value) * kUnitsPerInch / unit);
}

Capabilities capabilitiesOf(const SCANLIBParam& p) {
    Capabilities c;
    c.flatbed = p.maxXsizePlaten > 0 && p.maxYsizePlaten > 0;
    c.feeder = p.type != 0;
    c.duplex = c.feeder && p.both != 0;
    c.reverse = p.reverse != 0;
    c.measurementUnit = p.MeasuementUnit;
    c.minDpiX = p.minResoX;
    c.minDpiY = p.minResoY;
    c.maxDpiX = p.maxResoX;
    c.maxDpiY = p.maxResoY;
    c.platen = wholeArea(p.maxXsizePlaten, p.maxYsizePlaten, p.MeasuementUnit);
    c.sheet = wholeArea(p.maxXsizeSPF, p.maxYsizeSPF, p.MeasuementUnit);
    const uint16_t color[3] = {p.jpegColorH, p.jpegColorM, p.jpegColorL};
    const uint16_t gray[3] = {p.jpegGrayH, p.jpegGrayM, p.jpegGrayL};
    const uint16_t lamps[4] = {p.W, p.B, p.R, p.G};
    for (int i = 0; i < 3; ++i) {
        c.jpegColor[i] = color[i] != 0;
        c.jpegGray[i] = gray[i] != 0;
    }
    for (int i = 0; i < 4; ++i)
        c.lamps[i] = lamps[i] != 0;
    c.bgRemoval = p.BR != 0;
    c.segmentation = p.Segment != 0;
    c.dynamicThreshold = p.DT != 0;
    return c;
}

bool Capabilities::offers(Source source) const {
    switch (source) {
        case Source::kFlatbed:
            return flatbed;
        case Source::kFeeder:
            return feeder;
        case Source::kDuplex:
            return duplex;
    }
    return false;
}

int Capabilities::lowestDpi() const {
    return std::max({1, int{minDpiX}, int{minDpiY}});
}

int Capabilities::highestDpi() const {
    return std::max(lowestDpi(), std::min(int{maxDpiX}, int{maxDpiY}));
}

bool Capabilities::offersJpeg(Mode mode, JpegLevel level) const {
    const int i = static_cast<int>(level);
    return mode == Mode::kColor ? jpegColor[i] : jpegGray[i];
}

bool fitArea(const Capabilities& caps, ScanSettings& s, std::string& error) {
    const Area& whole = caps.areaOf(s.source);
    Area& a = s.area;
    if (a.width == 0)
        a.width = std::max(whole.width - a.left, 0);
    if (a.height == 0)
        a.height = std::max(whole.height - a.top, 0);
    if (a.width <= 0 || a.height <= 0 || a.left < 0 || a.top < 0) {
        error = "the scan area is empty";
        return false;
    }
    const int32_t margin = slack(caps.measurementUnit);
    if (int64_t{a.left} + a.width > int64_t{whole.width} + margin ||
        int64_t{a.top} + a.height > int64_t{whole.height} + margin) {
        error = "the scan area is outside the " +
                std::string(s.source == Source::kFlatbed ? "platen" : "feeder");
        return false;
    }
    a.width = std::min(a.width, whole.width - a.left);
    a.height = std::min(a.height, whole.height - a.top);
    if (a.width <= 0 || a.height <= 0) {
        error = "the scan area is empty";
        return false;
    }
    return true;
}

bool checkSettings(const Capabilities& caps, const ScanSettings& s, std::string& error) {
    if (!caps.offers(s.source)) {
        error = s.source == Source::kFlatbed  ? "this scanner has no flatbed"
                : s.source == Source::kFeeder ? "this scanner has no document feeder"
                                              : "this scanner's feeder scans one side only";
        return false;
    }
    const bool xOk = s.dpiX >= caps.minDpiX && (caps.maxDpiX == 0 || s.dpiX <= caps.maxDpiX);
    const bool yOk = s.dpiY >= caps.minDpiY && (caps.maxDpiY == 0 || s.dpiY <= caps.maxDpiY);
    if (!xOk || !yOk || s.dpiX <= 0 || s.dpiY <= 0) {
        error = "this scanner scans from " + std::to_string(caps.minDpiX) + "," +
                std::to_string(caps.minDpiY) + " to " + std::to_string(caps.maxDpiX) + "," +
                std::to_string(caps.maxDpiY) + " dpi";
        return false;
    }
    if (s.jpeg && (s.mode == Mode::kLineart || !caps.offersJpeg(s.mode, *s.jpeg))) {
        error = "this scanner has no JPEG transfer at that level in this mode";
        return false;
    }
    if (s.lamp && (*s.lamp < 0 || *s.lamp > 3 || !caps.lamps[*s.lamp])) {
        error = "this scanner has no lamp of that colour";
        return false;
    }
    return true;
}

void fillRequest(SCANLIBParam& param, const ScanSettings& s, const std::string& workDir) {
    SCANLIBScanRequest& c = param.fScannerCmd;
    c = SCANLIBScanRequest{};
    c.fResolution.x = static_cast<int16_t>(s.dpiX);
    c.fResolution.y = static_cast<int16_t>(s.dpiY);
    c.fArea.x = s.area.left;
    c.fArea.y = s.area.top;
    c.fArea.w = s.area.width;
    c.fArea.h = s.area.height;
    c.fCMode = colourMode(s.mode);
    c.fBitsPerPixel = bitsPerPixel(s.mode);
    c.fThreshold = s.threshold.value_or(kDefaultThreshold);
    // The library inverts gray unless asked for reverse: reverse gives white as 255. In lineart
    // reverse is the negative.
    c.fReverseImage = s.mode == Mode::kGray || s.reverse ? 1 : 0;
    if (!s.gammaTable.empty()) {
        c.fGamma.num = 0;  // the tables are the caller's
        c.fGammaData = const_cast<uint8_t*>(s.gammaTable.data());
    } else {
        c.fGamma.num = s.gamma.value_or(kLinearGamma);
    }
    c.fRotate = s.rotate;
    c.fLampColor = s.lamp.value_or(0);
    c.fDraft = s.draft ? 1 : 0;
    c.fBGRemoval = s.bgRemoval ? 1 : 0;
    c.fDynamicThreshold = s.dynamicThreshold ? 1 : 0;
    c.fCompressionXfer = s.jpeg ? static_cast<uint32_t>(*s.jpeg) + 1 : 0;
    c.fszWorkDir = workDir.c_str();
    param.fWidth = s.outWidth;
    param.fHeight = s.outHeight;
}

void selectSourceFields(SCANLIBParam& param, const Capabilities& caps, Source source) {
    const bool duplex = source == Source::kDuplex;
    param.both = duplex ? 1 : 0;
    param.reverse = duplex && caps.reverse ? 1 : 0;
}

short selectCommand(Source source) {
    return source == Source::kFlatbed ? short{kSetScannerReflSCANLIB}
                                      : short{kSetScannerADFSCANLIB};
}

uint32_t imageRowBytes(Mode mode, uint32_t width) {
    return mode == Mode::kLineart ? (width + 7) / 8 : mode == Mode::kGray ? width : 3 * width;
}

}  // namespace kvarn::client
