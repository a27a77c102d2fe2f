// Device-control commands: identity, reservation, flatbed and feeder, readiness, reset, button
// names, scan setup and the colour profile name.
#include <cstring>

#include "api/scan_device.h"
#include "diag/log.h"
#include "protocol/blocks.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"

namespace kvarn {

namespace {

using protocol::kInquiryLength;
using protocol::kSourcePageLength;
using protocol::kSourcePageShortLength;
using protocol::kUnitPageLength;

constexpr size_t kIdentityOffset = 8;  // vendor, product and revision in the INQUIRY data
constexpr size_t kIdentityLength = 28;

constexpr uint16_t kMeasurementUnit = 1200;

constexpr const char kICCProfileName[] = "sRGB Color Space Profile.icm";

struct SourcePage {
    uint8_t bytes[kSourcePageLength] = {};
    DWORD length = kSourcePageLength;
};

SourcePage sourcePage(bool feeder, uint16_t reverse, uint16_t both) {
    SourcePage page;
    page.bytes[0] = 0x20;
    page.bytes[1] = 0x3F;
    page.bytes[2] = feeder ? 0x40 : 0x00;
    if (feeder) {
        page.bytes[21] = static_cast<uint8_t>(reverse & 1);
        page.bytes[22] = static_cast<uint8_t>(both << 7);
    }
    if (libraryLog().mirovel())
        page.length = kSourcePageShortLength;
    return page;
}

// MODE SELECT of a page, then STATUS CHECK once the device took it.
void selectWithStatusCheck(CScanDevice& device, const void* page, DWORD length) {
    SCANLIBParam* param = device.getCurrentParam();
    device.CommandWithBusyRetry(protocol::kOpModeSelect, CommandDirection::kDataOut,
                                const_cast<void*>(page), length);
    device.copyResultTo(param);
    if (device.getStatus() != STATUS_GOOD)
        return;
    device.CommandWithBusyRetry(protocol::kOpStatusCheck, CommandDirection::kNoData, nullptr, 0);
    device.copyResultTo(param);
}

// A scanner without a feeder gets no feeder command; the library answers for it.
bool reportNoFeeder(CScanDevice& device, const char* operation) {
    SCANLIBParam* param = device.getCurrentParam();
    if (param->type != 0)
        return false;
    libraryLog().error("    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. %s : No ADF",
                       operation);
    device.setResult(STATUS_CHECKCONDITION, 4, 0, 0);
    device.copyResultTo(param);
    return true;
}

// After a good status phase, an empty feeder tray is reported as a check condition.
void reportNoPaper(CScanDevice& device, const char* operation) {
    if (device.getPaperFlag() != 0)
        return;
    libraryLog().error("    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. %s : No Paper",
                       operation);
    device.setResult(STATUS_CHECKCONDITION, 3, 0x3A, 0);
    device.copyResultTo(device.getCurrentParam());
}

}  // namespace

void CScanDevice::fDisposeSCANLIB() {
    // The scan's chain and gamma block are released by ReleaseScanResources once the scan path
    // owns any; the command itself always succeeds.
    releaseScanResources();
}

void CScanDevice::fDeviceSearchSCANLIB() {
    uint8_t inquiry[kInquiryLength] = {};
    CommandWithBusyRetry(protocol::kOpInquiry, CommandDirection::kDataIn, inquiry, kInquiryLength);
    copyResultTo(m_pParam);
    if (getStatus() != STATUS_GOOD)
        return;

    char name[kIdentityLength + 1] = {};
    std::memcpy(name, inquiry + kIdentityOffset, kIdentityLength);
    libraryLog().line(3, "    Device Name = [%s]", name);
    m_pParam->fDeviceCount = 1;
    m_pParam->fDeviceIndex = 0;
    std::memcpy(m_pParam->fDeviceName, inquiry + kIdentityOffset, kIdentityLength);
}

void CScanDevice::fScannerReserveSCANLIB() {
    CommandWithBusyRetry(protocol::kOpReserveUnit, CommandDirection::kNoData, nullptr, 0);
    copyResultTo(m_pParam);
    // After a new reservation the next duplex feeder page is a front side.
    if (getStatus() == STATUS_GOOD)
        m_bBackSide = 0;
}

void CScanDevice::fScannerReleaseSCANLIB() {
    stopAcquisition();
    CommandWithBusyRetry(protocol::kOpReleaseUnit, CommandDirection::kNoData, nullptr, 0);
    copyResultTo(m_pParam);
}

void CScanDevice::fScannerResetSCANLIB() {
    stopAcquisition();
    CommandWithBusyRetry(protocol::kOpScannerInitialize, CommandDirection::kNoData, nullptr, 0);
    copyResultTo(m_pParam);
}

void CScanDevice::fScannerWarmingUpSCANLIB() {
    // A plain busy answer goes straight back: the caller polls warm-up itself.
    CommandWithScanBusyRetry(protocol::kOpTestUnitReady, CommandDirection::kNoData, nullptr, 0);
    copyResultTo(m_pParam);
}

void CScanDevice::fPrepareToStartSCANLIB() {
    CommandWithBusyRetry(protocol::kOpWakeup, CommandDirection::kNoData, nullptr, 0);
    copyResultTo(m_pParam);
}

void CScanDevice::fSetScannerReflSCANLIB() {
    const SourcePage page = sourcePage(false, 0, 0);
    selectWithStatusCheck(*this, page.bytes, page.length);
}

void CScanDevice::fSetScannerADFSCANLIB() {
    if (reportNoFeeder(*this, "fSetScannerADFSCANLIB"))
        return;
    const SourcePage page = sourcePage(true, m_pParam->reverse, m_pParam->both);
    selectWithStatusCheck(*this, page.bytes, page.length);
    if (getStatus() != STATUS_GOOD)
        return;
    reportNoPaper(*this, "fSetScannerADFSCANLIB");
}

void CScanDevice::fScannerReadyADFSCANLIB() {
    if (reportNoFeeder(*this, "fScannerReadyADFSCANLIB"))
        return;
    CommandWithBusyRetry(protocol::kOpTestUnitReady, CommandDirection::kNoData, nullptr, 0);
    copyResultTo(m_pParam);
    if (getStatus() != STATUS_GOOD)
        return;
    reportNoPaper(*this, "fScannerReadyADFSCANLIB");
}

void CScanDevice::fSetMeasurementUnitSCANLIB() {
    m_pParam->MeasuementUnit = kMeasurementUnit;
    uint8_t page[kUnitPageLength] = {0x03, 0x06, 0x00};
    protocol::storeBe16(page + 4, m_pParam->MeasuementUnit);
    selectWithStatusCheck(*this, page, kUnitPageLength);
}

void CScanDevice::fGetICCProfileSCANLIB() {
    // The caller's buffer must hold the name and its terminator (29 bytes).
    if (!m_pParam->fICCProfileName) {
        m_pParam->status = STATUS_INVALIDPARAM;
        return;
    }
    std::memcpy(m_pParam->fICCProfileName, kICCProfileName, sizeof kICCProfileName);
}

void CScanDevice::fSetButtonNameSCANLIB() {
    CommandWithBusyRetry(protocol::kOpButtonName, CommandDirection::kDataOut,
                         m_pParam->fButtonNameData, m_pParam->fButtonNameSize);
    copyResultTo(m_pParam);
}

void CScanDevice::fGetScanSetupSCANLIB() {
    CommandWithBusyRetry(protocol::kOpGetScanSetup, CommandDirection::kDataIn,
                         m_pParam->fScanSetupData, m_pParam->fScanSetupSize);
    copyResultTo(m_pParam);
}

void CScanDevice::stopAcquisition() {
    // No acquisition thread exists before the scan path starts one; the scan path fills this in
    // (signal the stop event, wait up to 60 s for the thread, forget both).
}

void CScanDevice::releaseScanResources() {
    // Nothing is owned before the scan path builds a chain and a gamma block.
}

}  // namespace kvarn
