// The scanner's capability block (MODE SENSE data) and how it is unpacked into the caller's
// scanner mode block and the scanner object's device-side values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/scan_device.h"
#include "kvarn/scanlib.h"
#include "protocol/blocks.h"
#include "scan/device_mode.h"

namespace kvarn {

// Unpacks a 77-byte capability buffer (a short block is read into a zeroed 77-byte buffer) into
// the mode block of `block` and into `values`. With `shortLayout` the older layout and its fixed
// values apply. Touches no other field of `block`.
void unpackScannerMode(const uint8_t (&data)[protocol::kModeSenseLength], bool shortLayout,
                       SCANLIBParam& block, scan::DeviceModeValues& values);

// Writes the capability lines of the log (error level), in their fixed order.
void logScannerMode(const SCANLIBParam& block, const scan::DeviceModeValues& values);

}  // namespace kvarn
