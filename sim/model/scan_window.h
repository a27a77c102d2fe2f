// The scan window as the device takes it: the SET WINDOW descriptor, what the device accepts of it
// (resolution within the profile's range, image code within its formats and JPEG levels), and
// the shape of the data it then sends: rows padded to the boundary, colour plane by plane for
// window option 2, and the colour line gap as extra lines.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/profiles.h"

namespace kvarn::sim {

// Colour classes of image codes: bitonal, 8-bit gray, 24-bit colour.
enum class ColourClass : uint8_t { kBitonal = 0, kGray = 2, kColour = 5 };

// The SET WINDOW fields the device acts on (1/1200 inch for the area).
struct WindowRequest {
    uint16_t resolutionX = 0, resolutionY = 0;
    uint32_t x = 0, y = 0, width = 0, height = 0;
    uint8_t threshold = 0;
    uint8_t imageCode = 0;
    bool reverse = false;  // byte 29 bit 7
    std::vector<uint8_t> descriptor;
};

// What the device will deliver for an accepted window.
struct ScanGeometry {
    WindowRequest window;  // with the accepted resolution and image code
    ColourClass colour = ColourClass::kGray;
    uint8_t jpegLevel = 0;  // 0 raw; 1, 2, 3 JPEG at levels H, M, L
    bool planes = false;    // colour plane by plane
    uint32_t width = 0;     // pixels of the window at the accepted resolution
    uint32_t height = 0;    // lines of the window
    uint32_t rowBytes = 0;  // bytes of a window row
    uint32_t padding = 0;   // bytes added to every row to reach the boundary
    uint32_t gapLines = 0;  // lines the blue samples trail the red ones
    uint32_t acquireRowBytes() const { return rowBytes + padding; }
    uint32_t acquireHeight() const { return height + gapLines; }
    // Pixels of a device row, padding included.
    uint32_t acquireWidth() const;
    uint64_t rawBytes() const { return uint64_t{acquireRowBytes()} * acquireHeight(); }
};

std::optional<ColourClass> colourClassOf(uint8_t imageCode);
uint32_t rowBytesOf(ColourClass colour, uint32_t width);

// The descriptor's fields; nothing is judged here.
WindowRequest parseWindow(const uint8_t* data, size_t size);
// The window the device scans for `request`, or nothing when it refuses one of its fields
// (no resolution, an unknown image code, an area outside the bed).
std::optional<ScanGeometry> acceptWindow(const WindowRequest& request, const Capabilities& caps,
                                         bool feeder);
// GET WINDOW data: the descriptor with the accepted resolution and image code.
std::vector<uint8_t> encodeGetWindow(const ScanGeometry& geometry, uint32_t length);
// READ IMAGE SIZE data.
std::vector<uint8_t> encodeImageSize(const ScanGeometry& geometry, uint32_t length);

}  // namespace kvarn::sim
