// What a scan asks for, from the command line, and its check against what the scanner reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_writer.h"
#include "kvarn/scanlib.h"

namespace kvarn::scan_tool {

enum class Source { kFlatbed, kFeeder, kDuplex };

enum class LampColour { kWhite, kBlue, kRed, kGreen };

enum class JpegLevel { kHigh, kMedium, kLow, kLowest };

// A length in 1/1200 inch, the unit of the scan request's area; negative: not given.
using Units = int32_t;
constexpr Units kNotGiven = -1;

struct ScanOptions {
    std::string output;
    std::optional<FileFormat> format;  // --format; else from the output's extension
    std::optional<int> pngLevel;       // --png-level: zlib's level for PNG, 0 to 9
    ColourMode mode = ColourMode::kColor;
    uint32_t dpiX = 150;
    uint32_t dpiY = 150;
    Source source = Source::kFlatbed;
    // -l -t -x -y as given, in millimetres or (--inches) inches; negative: not given.
    double lengths[4] = {-1, -1, -1, -1};
    bool inches = false;
    // The area in 1/1200 inch, set from the lengths or --size, completed by fitToScanner.
    Units left = kNotGiven, top = kNotGiven, width = kNotGiven, height = kNotGiven;
    std::string sizeName;  // the --size given, for messages
    // --width/--height in output pixels (0: not given); fitToScanner turns them into the
    // request's fWidth/fHeight, which are in the device's orientation.
    uint32_t outWidth = 0, outHeight = 0;
    uint32_t requestWidth = 0, requestHeight = 0;
    int16_t rotate = 0;
    std::optional<int16_t> threshold;
    bool reverse = false;
    std::optional<int16_t> gamma;  // fGamma.num: 100 x the gamma
    std::string gammaTableFile;
    std::vector<uint8_t> gammaTable;  // three 256-entry tables, red, green, blue
    std::optional<JpegLevel> jpeg;
    std::optional<LampColour> lamp;
    bool draft = false;
    bool bgRemoval = false;
    bool dynamicThreshold = false;
    bool batch = false;
    uint32_t pages = 0;  // --pages; 0: not given
    bool any = false;    // a scan option was given
};

// Takes args[i] (and its value, moving i onto it) when it is a scan option: answers 1 taken,
// 0 not a scan option, -1 a bad value (with `error` naming the option).
int parseScanOption(const std::vector<std::string>& args, size_t& i, ScanOptions& options,
                    std::string& error);

// Whether `text` is a number in decimal digits, with a fraction after one '.' when
// `fraction` (no sign, exponent, hexadecimal, blank, infinity or NaN).
bool isDecimal(const std::string& text, bool fraction);

// Checks what the options say among themselves once all are read (lengths in their unit, option
// pairs that do not go together) and reads the gamma table file. False with the reason.
bool completeOptions(ScanOptions& options, std::string& error);

// Checks the request against the capability block read by mode sense and fills in the area
// not given (the rest of the platen or feeder). False with the reason the scanner cannot do it.
bool fitToScanner(const SCANLIBParam& caps, ScanOptions& options, std::string& error);

}  // namespace kvarn::scan_tool
