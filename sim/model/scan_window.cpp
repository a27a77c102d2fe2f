/*
 * Works out what a scan will deliver from the raw bytes of a SET WINDOW descriptor. parseWindow()
 * reads the fields without judging them; acceptWindow() holds them against the capabilities and
 * derives the ScanGeometry; the two encoders answer GET WINDOW and READ IMAGE SIZE from that
 * geometry. A resolution out of range is moved into range, and a JPEG level the device lacks
 * becomes raw data, while an unknown image code or an area outside the bed refuses the window. No
 * state is kept here, so the caller holds the geometry between commands.
 */
#include "model/scan_window.h"

#include <algorithm>

#include "protocol/blocks.h"
#include "protocol/byte_order.h"

namespace kvarn::sim {

using protocol::loadBe16;
using protocol::loadBe32;
using protocol::storeBe16;
using protocol::storeBe32;

namespace {

constexpr uint32_t kUnitsPerInch = 1200;

// JPEG image codes: colour 16, 17, 18 and gray 32, 33, 34 for the levels H, M, L.
struct JpegCode {
    ColourClass colour;
    uint8_t level;
};

// Maps 16 to 18 and 32 to 34 to levels 1 to 3. Codes 19 and 35 belong to a colour class too but
// yield nothing here, so their data goes out raw with the code unchanged.
std::optional<JpegCode> jpegCodeOf(uint8_t code) {
    if (code >= 16 && code <= 18)
        return JpegCode{ColourClass::kColour, static_cast<uint8_t>(code - 15)};
    if (code >= 32 && code <= 34)
        return JpegCode{ColourClass::kGray, static_cast<uint8_t>(code - 31)};
    return std::nullopt;
}

// Level 1 (H) is bit 3 of the profile's JPEG field, 2 (M) bit 2, 3 (L) bit 1.
bool levelSupported(const Capabilities& caps, const JpegCode& jpeg) {
    const uint8_t levels = jpeg.colour == ColourClass::kColour ? caps.jpegColor : caps.jpegGray;
    // With a field of 0x0C, level 2 shifts by 2 and finds a set bit, while level 3 shifts by 1 and
    // finds a clear one.
    return ((levels >> (4 - jpeg.level)) & 1) != 0;
}

// A maximum of 0 means no limit. std::clamp needs low <= high, hence the inner min.
uint16_t clampResolution(uint16_t asked, uint16_t low, uint16_t high) {
    if (high == 0)
        return asked;
    return std::clamp(asked, std::min(low, high), high);
}

// Gap lines of colour data at vertical resolution `resolution`: the profile's gap counts at
// 1200 dpi in steps, two lines per step.
uint32_t gapLinesAt(uint8_t lineGap, uint16_t resolution) {
    // The divisions are whole: at 300 dpi the step is 4, and a gap of 8 gives 8 / 4 * 2 = 4 lines.
    // Above 1200 dpi the step is 0, which the next line must catch before dividing. The resolution
    // itself must not be 0; acceptWindow() sees to that.
    const uint32_t step = kUnitsPerInch / resolution;
    return step == 0 ? 0 : (lineGap / step) * 2;
}

}  // namespace

std::optional<ColourClass> colourClassOf(uint8_t code) {
    switch (code) {
        case 0:
        case 48:
        case 49:
        case 50:
            return ColourClass::kBitonal;
        case 2:
        case 32:
        case 33:
        case 34:
        case 35:
            return ColourClass::kGray;
        case 5:
        case 16:
        case 17:
        case 18:
        case 19:
            return ColourClass::kColour;
        default:
            return std::nullopt;
    }
}

uint32_t rowBytesOf(ColourClass colour, uint32_t width) {
    switch (colour) {
        case ColourClass::kBitonal:
            // Rounds up to whole bytes, so 9 pixels take 2. The test for 0 keeps width - 1 from
            // wrapping round.
            return width == 0 ? 0 : (width - 1) / 8 + 1;
        case ColourClass::kGray:
            return width;
        case ColourClass::kColour:
            return 3 * width;
    }
    return 0;
}

// Derived from the padded row, so it can exceed the window's width: 9 bitonal pixels take 2 bytes
// and count as 16. For colour the division leaves no rest, as both the row and its padding are
// multiples of 3.
uint32_t ScanGeometry::acquireWidth() const {
    switch (colour) {
        case ColourClass::kBitonal:
            return acquireRowBytes() * 8;
        case ColourClass::kGray:
            return acquireRowBytes();
        case ColourClass::kColour:
            return acquireRowBytes() / 3;
    }
    return 0;
}

WindowRequest parseWindow(const uint8_t* data, size_t size) {
    WindowRequest w;
    w.descriptor.assign(data, data + size);
    // Brings the copy to the full descriptor length, so the fixed offsets below can be read even
    // when less data came in.
    w.descriptor.resize(protocol::kSetWindowLength, 0);
    const uint8_t* d = w.descriptor.data();
    w.resolutionX = loadBe16(d + 2);
    w.resolutionY = loadBe16(d + 4);
    w.x = loadBe32(d + 6);
    w.y = loadBe32(d + 10);
    w.width = loadBe32(d + 14);
    w.height = loadBe32(d + 18);
    w.threshold = d[23];
    w.imageCode = d[25];
    w.reverse = (d[29] & 0x80) != 0;
    return w;
}

std::optional<ScanGeometry> acceptWindow(const WindowRequest& request, const Capabilities& caps,
                                         bool feeder) {
    const auto colour = colourClassOf(request.imageCode);
    if (!colour || request.resolutionX == 0 || request.resolutionY == 0 || request.width == 0 ||
        request.height == 0) {
        return std::nullopt;
    }
    const uint64_t bedWidth = feeder ? caps.feederWidth : caps.platenWidth;
    const uint64_t bedHeight = feeder ? caps.feederHeight : caps.platenHeight;
    // Added in 64 bits, because two large 32-bit values could wrap round to a small sum and pass
    // as inside the bed.
    if (uint64_t{request.x} + request.width > bedWidth ||
        uint64_t{request.y} + request.height > bedHeight) {
        return std::nullopt;
    }

    ScanGeometry g;
    // The area stays as asked; only the resolution and the image code are replaced by what was
    // accepted.
    g.window = request;
    g.window.resolutionX = clampResolution(request.resolutionX, caps.minResX, caps.maxResX);
    g.window.resolutionY = clampResolution(request.resolutionY, caps.minResY, caps.maxResY);
    g.colour = *colour;
    if (const auto jpeg = jpegCodeOf(request.imageCode)) {
        if (levelSupported(caps, *jpeg)) {
            g.jpegLevel = jpeg->level;
        } else {
            // A level the device lacks: it sends the data uncompressed.
            g.window.imageCode = jpeg->colour == ColourClass::kColour ? 5 : 2;
        }
    }
    // 10200 units at 600 dpi give 600 * 10200 / 1200 = 5100 pixels. The product is formed in 64
    // bits, and a fraction of a pixel is dropped.
    g.width = static_cast<uint32_t>(uint64_t{g.window.resolutionX} * request.width / kUnitsPerInch);
    g.height =
        static_cast<uint32_t>(uint64_t{g.window.resolutionY} * request.height / kUnitsPerInch);
    // A window of less than one pixel or line ends here, which also keeps rowBytes - 1 below from
    // wrapping.
    if (g.width == 0 || g.height == 0)
        return std::nullopt;
    g.rowBytes = rowBytesOf(g.colour, g.width);
    if (caps.boundaryType == 1) {
        const uint32_t unit = (caps.boundary + 1u) * (g.colour == ColourClass::kColour ? 3u : 1u);
        // Rounds the row up to whole units. With boundary 3, a colour row of 850 pixels has 2550
        // bytes and a unit of 12, so it grows to 2556 and the padding is 6.
        g.padding = ((g.rowBytes - 1) / unit + 1) * unit - g.rowBytes;
    }
    const bool colourData = g.colour == ColourClass::kColour;
    g.planes = colourData && caps.windowOption == 2 && g.jpegLevel == 0;
    if (colourData && caps.lineGap != 0)
        g.gapLines = gapLinesAt(caps.lineGap, g.window.resolutionY);
    return g;
}

std::vector<uint8_t> encodeGetWindow(const ScanGeometry& g, uint32_t length) {
    std::vector<uint8_t> d = g.window.descriptor;
    storeBe16(&d[2], g.window.resolutionX);
    storeBe16(&d[4], g.window.resolutionY);
    d[25] = g.window.imageCode;
    // Cuts to the length asked for but never extends the block.
    d.resize(std::min<size_t>(d.size(), length));
    return d;
}

std::vector<uint8_t> encodeImageSize(const ScanGeometry& g, uint32_t length) {
    std::vector<uint8_t> d(protocol::kReadImageSizeLength, 0);
    storeBe16(&d[2], static_cast<uint16_t>(g.acquireWidth()));
    storeBe16(&d[4], static_cast<uint16_t>(g.acquireHeight()));
    storeBe16(&d[6], static_cast<uint16_t>(g.width));
    storeBe16(&d[8], static_cast<uint16_t>(g.height));
    // The 64-bit byte total, padding and gap lines included, goes out as two 32-bit halves, the
    // high one first.
    storeBe32(&d[10], static_cast<uint32_t>(g.rawBytes() >> 32));
    storeBe32(&d[14], static_cast<uint32_t>(g.rawBytes()));
    d.resize(std::min<size_t>(d.size(), length));
    return d;
}

}  // namespace kvarn::sim
