// The TWAIN size of a request and the device-side size sets of a scan.
#include "scan/scan_parameters.h"

#include <cstring>
#include <limits>
#include <utility>

namespace kvarn::scan {

namespace {

constexpr int64_t kUnitsPerInch = 1200;  // fArea is in 1/1200 inch
constexpr DWORD kTraceLevel = 3;

bool isQuarterTurn(int16_t rotate) {
    return rotate == 90 || rotate == 270;
}

// Sizes are worked out exactly in 64 bits and must then fit the field they go to; a value
// outside it would wrap into a wrong buffer size.
std::optional<uint32_t> asU32(int64_t value) {
    if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()})
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<int32_t> asS32(int64_t value) {
    if (value < 0 || value > int64_t{std::numeric_limits<int32_t>::max()})
        return std::nullopt;
    return static_cast<int32_t>(value);
}

int64_t ceilDiv(int64_t numerator, int64_t denominator) {
    return (numerator + denominator - 1) / denominator;
}

// Pixels covered by `length` 1/1200 inch at `resolution` dots per inch, truncated.
std::optional<uint32_t> pixelsOf(int64_t resolution, int64_t length) {
    const int64_t product = resolution * length;
    if (product < 0)
        return std::nullopt;
    return asU32(product / kUnitsPerInch);
}

int logged(uint32_t value) {
    return static_cast<int>(value);
}

// --- TWAIN size ---

uint16_t refuseRequest(SCANLIBParam& param, CKvarnLog& log, const char* reason) {
    param.status = STATUS_INVALIDPARAM;
    log.error("    ***** ERROR ***** CalculateTWAINParam() %s", reason);
    return param.status;
}

struct TwainSize {
    int32_t areaWidth;
    int32_t areaHeight;
    uint32_t width;
    uint32_t height;
    uint32_t rowBytes;
};

// Resolutions are positive here.
std::optional<TwainSize> twainSizeOf(const SCANLIBParam& param) {
    const SCANLIBScanRequest& cmd = param.fScannerCmd;
    const int64_t xRes = cmd.fResolution.x;
    const int64_t yRes = cmd.fResolution.y;
    TwainSize size{cmd.fArea.w, cmd.fArea.h, param.fWidth, param.fHeight, 0};
    if (param.fWidth != 0 && param.fHeight != 0) {
        auto areaWidth = asS32(ceilDiv(int64_t{param.fWidth} * kUnitsPerInch, xRes));
        auto areaHeight = asS32(ceilDiv(int64_t{param.fHeight} * kUnitsPerInch, yRes));
        if (!areaWidth || !areaHeight)
            return std::nullopt;
        size.areaWidth = *areaWidth;
        size.areaHeight = *areaHeight;
    } else {
        auto width = pixelsOf(xRes, cmd.fArea.w);
        auto height = pixelsOf(yRes, cmd.fArea.h);
        if (!width || !height)
            return std::nullopt;
        size.width = *width;
        size.height = *height;
    }
    if (isQuarterTurn(cmd.fRotate))
        std::swap(size.width, size.height);
    auto rowBytes = rowBytesOf(colourClassOf(cmd.fCMode), size.width);
    if (!rowBytes)
        return std::nullopt;
    size.rowBytes = *rowBytes;
    return size;
}

void logTwainSize(const SCANLIBParam& param, CKvarnLog& log) {
    if (!log.passes(kTraceLevel))
        return;
    log.line(kTraceLevel, "    * Parameter : TWAIN Param Before SET WINDOW");
    logScanRequest(param.fScannerCmd, log);
    log.line(kTraceLevel, "    * Parameter : TWAIN Width/Height Before SET WINDOW");
    log.line(kTraceLevel, "    | [TWAIN      ] fWidth = %d (fRowbytes = %d), fHeight = %d",
             logged(param.fWidth), logged(param.fRowbytes), logged(param.fHeight));
}

// --- Device-side sizes ---

FirmParam refuseFirm(FirmParam firm, CKvarnLog& log) {
    firm.status = STATUS_INVALIDPARAM;
    log.error("    ***** ERROR ***** CalculateFirmParam() Invalid param.");
    return firm;
}

// Each step answers false when a size does not fit 32 bits.

bool addBoundaryPadding(FirmParam& firm, const DeviceModeValues& device) {
    if (device.BoundaryType != 1)
        return true;
    int64_t unit = int64_t{device.Boundary} + 1;
    if (firm.colourClass == ColourClass::Colour)
        unit *= 3;
    auto padded = asU32(ceilDiv(firm.actual.rowBytes, unit) * unit);
    if (!padded)
        return false;
    firm.acquire.rowBytes = *padded;
    firm.boundaryPadding = *padded - firm.actual.rowBytes;
    return true;
}

// Colour devices deliver green and blue later than red; the lines they lag behind come on top.
bool addLineGap(FirmParam& firm, const DeviceModeValues& device, int64_t yRes) {
    if (firm.colourClass != ColourClass::Colour || device.LineGap == 0)
        return true;
    const int64_t step = kUnitsPerInch / yRes;
    if (step == 0)
        return true;
    firm.gapLines = static_cast<uint32_t>((device.LineGap / step) * 2);
    auto height = asU32(int64_t{firm.acquire.height} + firm.gapLines);
    if (!height)
        return false;
    firm.acquire.height = *height;
    return true;
}

bool rotate(FirmParam& firm, int16_t rotateAngle) {
    if (!isQuarterTurn(rotateAngle))
        return true;
    auto rowBytes = rowBytesOf(firm.colourClass, firm.actual.height);
    if (!rowBytes)
        return false;
    firm.preLinear = {firm.actual.height, firm.actual.width, *rowBytes};
    return true;
}

// The chain scales in the device's class and converts afterwards, so the scaled rows are of
// that class.
bool setAfterLinear(FirmParam& firm, int16_t requestedCMode, const SizeSet& target) {
    firm.afterLinear = target;
    if (static_cast<int16_t>(firm.colourClass) == requestedCMode)
        return true;
    auto rowBytes = rowBytesOf(firm.colourClass, target.width);
    if (!rowBytes)
        return false;
    firm.afterLinear.rowBytes = *rowBytes;
    return true;
}

bool setIntermediate(FirmParam& firm) {
    const uint32_t width = firm.preLinear.width / 2 + 1;
    auto rowBytes = rowBytesOf(firm.colourClass, width);
    if (!rowBytes)
        return false;
    firm.intermediate = {width, firm.preLinear.height / 2 + 1, *rowBytes};
    return true;
}

// The Acquire width shown is what its row bytes hold.
uint32_t acquireWidthShown(const FirmParam& firm) {
    const uint64_t rowBytes = firm.acquire.rowBytes;
    switch (firm.colourClass) {
        case ColourClass::Colour:
            return static_cast<uint32_t>(rowBytes / 3);
        case ColourClass::Gray:
            return static_cast<uint32_t>(rowBytes);
        default:
            return static_cast<uint32_t>(rowBytes * 8);
    }
}

void logSizeLine(CKvarnLog& log, const char* name, uint32_t width, const SizeSet& size) {
    log.line(kTraceLevel, "    | [%s] fWidth = %6d (fRowbytes = %6d), fHeight = %6d", name,
             logged(width), logged(size.rowBytes), logged(size.height));
}

void logFirmParam(const SCANLIBScanRequest& accepted, const FirmParam& firm, CKvarnLog& log) {
    if (!log.passes(kTraceLevel))
        return;
    log.line(kTraceLevel, "    * Parameter : Firm Param After GET WINDOW");
    logScanRequest(accepted, log);
    log.line(kTraceLevel, "    * Parameter : Firm Width/Height After GET WINDOW");
    logSizeLine(log, "Acquire    ", acquireWidthShown(firm), firm.acquire);
    logSizeLine(log, "Actual     ", firm.actual.width, firm.actual);
    logSizeLine(log, "PreLinear  ", firm.preLinear.width, firm.preLinear);
    logSizeLine(log, "AfterLinear", firm.afterLinear.width, firm.afterLinear);
}

}  // namespace

ColourClass colourClassOf(int16_t cMode) {
    switch (cMode) {
        case 0:
        case 48:
        case 49:
        case 50:
            return ColourClass::Bitonal;
        case 2:
        case 32:
        case 33:
        case 34:
        case 35:
            return ColourClass::Gray;
        case 5:
        case 16:
        case 17:
        case 18:
        case 19:
            return ColourClass::Colour;
        default:
            return ColourClass::None;
    }
}

std::optional<uint32_t> rowBytesOf(ColourClass colourClass, uint64_t width) {
    if (width > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    const auto w = static_cast<int64_t>(width);
    switch (colourClass) {
        case ColourClass::Bitonal:
            // (w + 7) / 8 is (w - 1) / 8 + 1 for every width but 0, which has no bytes here
            // (not the 1 that (w - 1) / 8 + 1 gives): a width of 0 is then refused as a size 0.
            return asU32((w + 7) / 8);
        case ColourClass::Gray:
            return asU32(w);
        case ColourClass::Colour:
            return asU32(3 * w);
        case ColourClass::None:
            break;
    }
    return 0;
}

std::optional<std::string> workFilePath(const char* workDir) {
    static constexpr char kFileName[] = "Scan.raw";
    if (!workDir)
        return std::nullopt;
    size_t length = 0;
    while (length < kWorkFilePathBuffer && workDir[length] != '\0')
        ++length;
    if (length == 0)
        return std::nullopt;
    std::string path(workDir, length);
    if (path.back() != '\\')
        path += '\\';
    path += kFileName;
    if (path.size() >= kWorkFilePathBuffer)
        return std::nullopt;
    return path;
}

uint16_t CalculateTWAINParam(SCANLIBParam& param, CKvarnLog& log) {
    SCANLIBScanRequest& cmd = param.fScannerCmd;
    if (cmd.fResolution.x <= 0 || cmd.fResolution.y <= 0)
        return refuseRequest(param, log, "fScannerCmd.fResolution is 0.");
    if (!cmd.fszWorkDir || cmd.fszWorkDir[0] == '\0')
        return refuseRequest(param, log, "fScannerCmd.fszWorkDir is invalid.");
    if (!workFilePath(cmd.fszWorkDir))
        return refuseRequest(param, log, "fScannerCmd.fszWorkDir is too long.");
    auto size = twainSizeOf(param);
    if (!size)
        return refuseRequest(param, log, "fWidth/fHeight/fRowbytes/fArea is out of range.");

    cmd.fArea.w = size->areaWidth;
    cmd.fArea.h = size->areaHeight;
    param.fWidth = size->width;
    param.fHeight = size->height;
    param.fRowbytes = size->rowBytes;
    param.fTotalLines = param.fHeight;
    param.reserved1cc = 0;
    logTwainSize(param, log);

    if (param.fWidth == 0 || param.fHeight == 0 || param.fRowbytes == 0 || cmd.fArea.w == 0 ||
        cmd.fArea.h == 0) {
        return refuseRequest(param, log, "Either fWidth/fHeight/fRowbytes/fArea is 0.");
    }
    return STATUS_GOOD;
}

FirmParam CalculateFirmParam(const SCANLIBScanRequest& accepted, int16_t requestedCMode,
                             const SizeSet& target, const DeviceModeValues& device,
                             CKvarnLog& log) {
    FirmParam firm;
    firm.colourClass = colourClassOf(accepted.fCMode);
    // The accepted resolutions come from the device: a zero or negative one makes no window.
    const int64_t xRes = accepted.fResolution.x;
    const int64_t yRes = accepted.fResolution.y;
    if (xRes <= 0 || yRes <= 0)
        return refuseFirm(firm, log);
    auto width = pixelsOf(xRes, accepted.fArea.w);
    auto height = pixelsOf(yRes, accepted.fArea.h);
    auto rowBytes = width ? rowBytesOf(firm.colourClass, *width) : std::nullopt;
    if (!height || !rowBytes)
        return refuseFirm(firm, log);
    firm.actual = {*width, *height, *rowBytes};
    firm.acquire = firm.preLinear = firm.actual;
    if (firm.actual.width == 0 || firm.actual.height == 0 || firm.actual.rowBytes == 0)
        return refuseFirm(firm, log);

    if (!addBoundaryPadding(firm, device) || !addLineGap(firm, device, yRes) ||
        !rotate(firm, accepted.fRotate) || !setAfterLinear(firm, requestedCMode, target) ||
        !setIntermediate(firm)) {
        return refuseFirm(firm, log);
    }
    logFirmParam(accepted, firm, log);
    return firm;
}

void logScanRequest(const SCANLIBScanRequest& r, CKvarnLog& log) {
    if (!log.passes(kTraceLevel))
        return;
    log.line(kTraceLevel, "    | fResolution(x,y) = %d, %d", r.fResolution.x, r.fResolution.y);
    log.line(kTraceLevel, "    | fArea(x,y,w,h) = %d, %d, %d, %d", r.fArea.x, r.fArea.y, r.fArea.w,
             r.fArea.h);
    log.line(kTraceLevel, "    | fCMode = %d, fBitsPerPixel = %d", r.fCMode, r.fBitsPerPixel);
    log.line(kTraceLevel, "    | fThreshold = %d, fReverseImage = %d, fLampColor = %d, fDraft = %d",
             r.fThreshold, r.fReverseImage, r.fLampColor, r.fDraft);
    log.line(kTraceLevel,
             "    | fRotate = %d, fWIA = %d, fBGRemoval = %d, fSegmentation = %d, "
             "fDynamicThreshold = %d",
             r.fRotate, r.fWIA, r.fBGRemoval, r.fSegmentation, r.fDynamicThreshold);
    log.line(kTraceLevel, "    | fGamma(num, size) = %d, %d", r.fGamma.num, r.fGamma.size);
}

}  // namespace kvarn::scan
