// Scan commands: parameters, start of scan, acquisition and transfer.
#include "api/scan_device.h"

void CScanDevice::fGetParametersSCANLIB() {
    ReportUnavailable("fGetParametersSCANLIB");
}
void CScanDevice::fSetToStartSCANLIB() {
    ReportUnavailable("fSetToStartSCANLIB");
}
void CScanDevice::fSetParametersSCANLIB() {
    ReportUnavailable("fSetParametersSCANLIB");
}
void CScanDevice::fSendSCANLIB() {
    ReportUnavailable("fSendSCANLIB");
}
void CScanDevice::fScanSCANLIB() {
    ReportUnavailable("fScanSCANLIB");
}
void CScanDevice::fTransferReadySCANLIB() {
    ReportUnavailable("fTransferReadySCANLIB");
}
void CScanDevice::fReadDataSCANLIB() {
    ReportUnavailable("fReadDataSCANLIB");
}
void CScanDevice::fShadingWaitSCANLIB() {
    ReportUnavailable("fShadingWaitSCANLIB");
}
