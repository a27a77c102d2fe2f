// What a scan asks for, from the command line, and its check against what the scanner reports.
#pragma once

#include <cstdint>
#include <string>

#include "image_writer.h"
#include "kvarn/scanlib.h"

namespace kvarn_scan {

enum class Source { kFlatbed, kFeeder, kDuplex };

// A length in 1/1200 inch, the unit of the scan request's area; negative: not given.
using Units = int32_t;
constexpr Units kNotGiven = -1;

struct ScanOptions {
    std::string output;
    ColourMode mode = ColourMode::kColor;
    uint32_t dpiX = 150;
    uint32_t dpiY = 150;
    Source source = Source::kFlatbed;
    Units left = kNotGiven, top = kNotGiven, width = kNotGiven, height = kNotGiven;
    std::string sizeName;  // the --size given, for messages
    bool any = false;      // a scan option was given
};

// Takes argv[i] (and its value) when it is a scan option: answers 1 taken, 0 not a scan option,
// -1 a bad value (with `error` naming the option).
int parseScanOption(int argc, char** argv, int& i, ScanOptions& options, std::string& error);

// Checks the request against the capability block read by mode sense and fills in the area
// not given (the rest of the platen or feeder). False with the reason the scanner cannot do it.
bool fitToScanner(const SCANLIBParam& caps, ScanOptions& options, std::string& error);

}  // namespace kvarn_scan
