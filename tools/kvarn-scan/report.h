// The device's identity and capabilities as a readable table.
#pragma once

#include <cstdio>
#include <string>

#include "kvarn/scanlib.h"

namespace kvarn::scan_tool {

// Prints what kDeviceSearchSCANLIB and kGetScannerModeSCANLIB left in `param`.
void printInfo(std::FILE* out, const std::string& source, const SCANLIBParam& param);

}  // namespace kvarn::scan_tool
