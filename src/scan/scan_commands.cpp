// Scan commands: parameters, start of scan, acquisition and transfer.
#include "api/scan_device.h"

namespace kvarn {

void CScanDevice::fGetParametersSCANLIB() {
    reportUnavailable("fGetParametersSCANLIB");
}
void CScanDevice::fSetToStartSCANLIB() {
    reportUnavailable("fSetToStartSCANLIB");
}
void CScanDevice::fSetParametersSCANLIB() {
    reportUnavailable("fSetParametersSCANLIB");
}
void CScanDevice::fSendSCANLIB() {
    reportUnavailable("fSendSCANLIB");
}
void CScanDevice::fScanSCANLIB() {
    reportUnavailable("fScanSCANLIB");
}
void CScanDevice::fTransferReadySCANLIB() {
    reportUnavailable("fTransferReadySCANLIB");
}
void CScanDevice::fReadDataSCANLIB() {
    reportUnavailable("fReadDataSCANLIB");
}
void CScanDevice::fShadingWaitSCANLIB() {
    reportUnavailable("fShadingWaitSCANLIB");
}

}  // namespace kvarn
