#include "device_type.h"

namespace kvarn::sane {

const char* deviceType(const client::Capabilities& caps) {
    if (caps.flatbed)
        return "flatbed scanner";
    return caps.feeder ? "sheetfed scanner" : "scanner";
}

}  // namespace kvarn::sane
