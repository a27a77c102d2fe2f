// What a scanner can do (the mode sense block) and the scan request built from a caller's
// settings: the request fields of kSetToStartSCANLIB and the source fields of the flatbed or
// feeder selection. Lengths in 1/1200 inch. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvarn/scanlib.h"

namespace kvarn::client {

enum class Mode { kLineart, kGray, kColor };
enum class Source { kFlatbed, kFeeder, kDuplex };
enum class JpegLevel { kHigh, kMedium, kLow };

inline constexpr int32_t kUnitsPerInch = 1200;

struct Area {
    int32_t left = 0, top = 0, width = 0, height = 0;
};

// The capability block of kGetScannerModeSCANLIB, read.
struct Capabilities {
    bool flatbed = false;          // a platen
    bool feeder = false;           // a document feeder
    bool duplex = false;           // the feeder scans both sides
    bool reverse = false;          // back sides come turned (the library turns them)
    uint16_t measurementUnit = 0;  // device units per inch
    uint16_t minDpiX = 0, minDpiY = 0, maxDpiX = 0, maxDpiY = 0;
    Area platen;             // the platen's whole area
    Area sheet;              // the feeder's whole area
    bool jpegColor[3] = {};  // JPEG transfer levels high, medium, low
    bool jpegGray[3] = {};
    bool lamps[4] = {};  // white, blue, red, green
    bool bgRemoval = false, segmentation = false, dynamicThreshold = false;

    // The whole area of a source.
    const Area& areaOf(Source source) const { return source == Source::kFlatbed ? platen : sheet; }
    bool offers(Source source) const;
    // The lowest and highest resolution both directions take.
    int lowestDpi() const;
    int highestDpi() const;
    bool offersJpeg(Mode mode, JpegLevel level) const;
};

// Reads the mode sense block.
Capabilities capabilitiesOf(const SCANLIBParam& modeSense);
// A length of the block in the scanner's unit as 1/1200 inch.
int32_t unitsFromDevice(uint32_t value, uint16_t unit);

// One page's request.
struct ScanSettings {
    Mode mode = Mode::kColor;
    Source source = Source::kFlatbed;
    int dpiX = 150, dpiY = 150;
    Area area;                         // empty width or height: see fitArea
    std::optional<int16_t> threshold;  // lineart; unset: 128
    std::optional<int16_t> gamma;      // the library's gamma value; unset: 100 (linear)
    std::vector<uint8_t> gammaTable;   // the caller's tables, used instead of gamma when set
    bool reverse = false;              // lineart: the negative
    int16_t rotate = 0;                // 0, 90, 180, 270
    std::optional<int16_t> lamp;       // lamp colour index
    bool draft = false, bgRemoval = false, dynamicThreshold = false;
    std::optional<JpegLevel> jpeg;         // JPEG transfer; unset: none
    uint32_t outWidth = 0, outHeight = 0;  // pixel size asked of the library; 0: from the area
};

// The source's whole area where the settings leave width or height 0; an area up to half a device
// unit too large (a paper size the platen's size) cut to the source's. False with `error` for an
// empty area or one outside the source.
bool fitArea(const Capabilities& caps, ScanSettings& settings, std::string& error);
// False with `error` when the scanner lacks the source, the resolution or a feature asked for.
bool checkSettings(const Capabilities& caps, const ScanSettings& settings, std::string& error);

// The request block for `settings`, with the library's work files in `workDir` (kept by the
// caller, as the gamma table of `settings`, until the page is read).
void fillRequest(SCANLIBParam& param, const ScanSettings& settings, const std::string& workDir);
// The source fields for kSetScannerReflSCANLIB / kSetScannerADFSCANLIB: duplex sets both and
// keeps the scanner's reverse; a single-sided feeder and the flatbed clear both and reverse (a
// flatbed page has no back: with them set the library turns every second page).
void selectSourceFields(SCANLIBParam& param, const Capabilities& caps, Source source);
// The command that selects `source`.
short selectCommand(Source source);

// Image bytes of one line: 1 bit, 8 bits or 24 bits a pixel.
uint32_t imageRowBytes(Mode mode, uint32_t width);

}  // namespace kvarn::client
