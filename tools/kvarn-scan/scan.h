// One page scanned through the library into a file.
#pragma once

#include "device_session.h"
#include "scan_options.h"

namespace kvarn_scan {

enum class ScanOutcome { kDone, kRefused, kFailed };

// Opens the scanner, checks the request against its capabilities (kRefused with `error`
// before any scan command is sent), scans one page and writes it to options.output.
ScanOutcome scanToFile(const Target& target, ScanOptions options, std::string& error);

// The steps of a scan, for other ways of reading a page (the read-size test): the request for
// `options` in the block, the flatbed or feeder selection, and the wait until the page can be
// read (Ctrl-C ends it).
void prepareScanRequest(SCANLIBParam& param, const ScanOptions& options,
                        const std::string& workDir);
bool selectScanSource(DeviceSession& session, Source source, std::string& error);
bool waitForPage(DeviceSession& session, std::string& error);

}  // namespace kvarn_scan
