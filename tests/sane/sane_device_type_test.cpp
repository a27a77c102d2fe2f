// The type SANE front ends show for each kind of scanner the mode sense block describes.
#include <gtest/gtest.h>

#include "device_type.h"

namespace kvarn::sane {
namespace {

TEST(SaneDeviceType, FromThePlatenAndTheFeeder) {
    struct Case {
        uint32_t platen;
        uint16_t feeder;
        const char* type;
    } const cases[] = {{2550, 0, "flatbed scanner"},
                       {2550, 1, "flatbed scanner"},
                       {0, 1, "sheetfed scanner"},
                       {0, 0, "scanner"}};
    for (const Case& c : cases) {
        SCANLIBParam p{};
        p.MeasuementUnit = 300;
        p.maxXsizePlaten = p.maxYsizePlaten = c.platen;
        p.type = c.feeder;
        p.maxXsizeSPF = p.maxYsizeSPF = 2550;
        EXPECT_STREQ(deviceType(client::capabilitiesOf(p)), c.type) << c.platen << " " << c.feeder;
    }
}

}  // namespace
}  // namespace kvarn::sane
