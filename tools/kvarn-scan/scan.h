// One page scanned through the library into a file.
#pragma once

#include "device_session.h"
#include "scan_options.h"

namespace kvarn_scan {

enum class ScanOutcome { kDone, kRefused, kFailed };

// Opens the scanner, checks the request against its capabilities (kRefused with `error`
// before any scan command is sent), scans one page and writes it to options.output.
ScanOutcome scanToFile(const Target& target, ScanOptions options, std::string& error);

}  // namespace kvarn_scan
