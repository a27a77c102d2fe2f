// The device-side mode values: what the capability block (MODE SENSE) tells the scan setup and
// the caller's block does not hold.
#pragma once

#include <cstdint>

namespace kvarn::scan {

struct DeviceModeValues {
    uint16_t LineGap = 0;
    uint16_t BoundaryType = 0;
    uint16_t Boundary = 0;
    uint16_t GammaType = 255;
    uint32_t MaxImageSize = 0;
    uint16_t RIF = 0;
    uint16_t Rot = 0;
    uint16_t windowOption = 0;  // the SET WINDOW option of byte 75
};

}  // namespace kvarn::scan
