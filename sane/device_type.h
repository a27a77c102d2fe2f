// The device type a SANE front end shows: "flatbed scanner" with a platen, "sheetfed scanner"
// with a document feeder only, else "scanner".
#pragma once

#include "kvarn/client/scan_request.h"

namespace kvarn::sane {

const char* deviceType(const client::Capabilities& caps);

}  // namespace kvarn::sane
