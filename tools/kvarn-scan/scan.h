// One page or a batch scanned through the library into files.
#pragma once

#include "connection.h"
#include "kvarn/client/page_reader.h"
#include "kvarn/client/scan_request.h"
#include "scan_options.h"

namespace kvarn::scan_tool {

enum class ScanOutcome { kDone, kRefused, kFailed };

// Opens the scanner, checks the request against its capabilities (kRefused with `error`
// before any scan command is sent), scans the pages asked for and writes them to
// options.output.
ScanOutcome scanToFile(const Target& target, ScanOptions options, std::string& error);

// The caller kit's settings for the options (after fitToScanner), for other ways of reading a
// page (the read-size test).
client::ScanSettings scanSettings(const ScanOptions& options);
client::Source kitSource(Source source);
// The page reader's options for the tool: Ctrl-C stops it, the acquisition shows as progress.
client::ReaderOptions readerOptions();

}  // namespace kvarn::scan_tool
