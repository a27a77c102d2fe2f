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

using namespace protocol;
using Direction = CommandDirection;

// Carries out the device-control operations on the caller's block, which the dispatcher puts in
// m_pParam before it calls them. Nearly all go through runDeviceCommand, which sends one command,
// copies its result to the block and says whether it was good, so operations of several steps stop
// at the first failure. The feeder operations add two checks of their own, one before anything is
// sent and one after the device has answered well. Release, reset and dispose first stop a running
// acquisition.
constexpr size_t kIdentityOffset = 8;  // vendor, product and revision in the INQUIRY data
constexpr size_t kIdentityLength = 28;

constexpr uint16_t kMeasurementUnit = 1200;
constexpr uint16_t kNoPaperKey = 3;
constexpr uint16_t kNoPaperCode = 0x3A;

constexpr const char kICCProfileName[] = "sRGB Color Space Profile.icm";

// The scan-source page of MODE SELECT; the older generation takes its first 39 bytes.
struct SourcePage {
    // Stays full-size and zeroed for both generations; only `length` decides how much of it is
    // sent.
    uint8_t bytes[kSourcePageLength] = {};
    DWORD length = kSourcePageLength;
};

SourcePage sourcePage(bool feeder, uint16_t reverse, uint16_t both) {
    SourcePage page;
    page.bytes[0] = 0x20;
    page.bytes[1] = 0x3F;
    // Byte 2 selects the source. For the flatbed the reverse and duplex bytes stay zero.
    page.bytes[2] = feeder ? 0x40 : 0x00;
    if (feeder) {
        page.bytes[21] = static_cast<uint8_t>(reverse & 1);
        // The cast keeps only the lowest bit of `both`, moved to bit 7: 1 gives 0x80, while 2
        // gives 0x100 and so 0.
        page.bytes[22] = static_cast<uint8_t>(both << 7);
    }
    // Bytes 21 and 22 lie within the first 39, so the shorter page still carries the feeder
    // settings.
    if (libraryLog().mirovel())
        page.length = kSourcePageShortLength;
    return page;
}

}  // namespace

// Returns true only for good status. Callers can simply return on false, because the block then
// already holds the error.
bool CScanDevice::runDeviceCommand(uint8_t opcode, CommandDirection direction, void* data,
                                   DWORD length, Retry retry) {
    switch (retry) {
        case Retry::kWhileBusy:
            CommandWithBusyRetry(opcode, direction, data, length);
            break;
        case Retry::kWhileScanning:
            CommandWithScanBusyRetry(opcode, direction, data, length);
            break;
        case Retry::kNever:
            CommandOnce(opcode, direction, data, length);
            break;
    }
    // Runs before the verdict, for good and failed commands alike.
    copyResultTo(m_pParam);
    return getStatus() == STATUS_GOOD;
}

// True means the error has been reported and the caller must stop. It tests `type` in the caller's
// block without asking the device, so a block still holding 0 there is refused even if a feeder is
// fitted.
bool CScanDevice::reportNoFeeder(const char* operation) {
    if (m_pParam->type != 0)
        return false;
    setLibraryCheckCondition(std::string(operation) + " : No ADF");
    copyResultTo(m_pParam);
    return true;
}

// Call it only after a good command: it turns that good result into a check condition when the
// paper flag is 0, and so must copy the result to the block a second time.
void CScanDevice::reportNoPaper(const char* operation) {
    if (getPaperFlag() != 0)
        return;
    setLibraryCheckCondition(std::string(operation) + " : No Paper", kNoPaperKey, kNoPaperCode);
    copyResultTo(m_pParam);
}

void CScanDevice::fDisposeSCANLIB() {
    // Always succeeds; the state returns to 0 whatever happens here. A page's thread still
    // running uses the chain: it ends first.
    m_session.stopAcquisition();
    m_session.releaseScanResources();
}

void CScanDevice::fDeviceSearchSCANLIB() {
    uint8_t inquiry[kInquiryLength] = {};
    if (!runDeviceCommand(kOpInquiry, Direction::kDataIn, inquiry, kInquiryLength))
        return;
    // One byte longer than the identity and zeroed, which ends the string for the log. The copy
    // into fDeviceName below is the bare 28 bytes, without a terminator.
    char name[kIdentityLength + 1] = {};
    std::memcpy(name, inquiry + kIdentityOffset, kIdentityLength);
    libraryLog().line(3, "    Device Name = [%s]", name);
    m_pParam->fDeviceCount = 1;
    m_pParam->fDeviceIndex = 0;
    std::memcpy(m_pParam->fDeviceName, inquiry + kIdentityOffset, kIdentityLength);
}

void CScanDevice::fScannerReserveSCANLIB() {
    // A failed reservation leaves the transfer's side as it was.
    if (runDeviceCommand(kOpReserveUnit))
        m_session.transfer().startAtFrontSide();
}

void CScanDevice::fScannerReleaseSCANLIB() {
    m_session.stopAcquisition();
    runDeviceCommand(kOpReleaseUnit);
}

void CScanDevice::fScannerResetSCANLIB() {
    // Ends the acquisition before the device is initialized. The sequence state does not change,
    // since updateSequenceState has no case for this command.
    m_session.stopAcquisition();
    runDeviceCommand(kOpScannerInitialize);
}

void CScanDevice::fScannerWarmingUpSCANLIB() {
    // A plain busy answer goes straight back: the caller polls warm-up itself.
    runDeviceCommand(kOpTestUnitReady, Direction::kNoData, nullptr, 0, Retry::kWhileScanning);
}

void CScanDevice::fPrepareToStartSCANLIB() {
    runDeviceCommand(kOpWakeup);
}

// MODE SELECT of a page, then STATUS CHECK once the device took it.
void CScanDevice::fSetScannerReflSCANLIB() {
    SourcePage page = sourcePage(false, 0, 0);
    if (runDeviceCommand(kOpModeSelect, Direction::kDataOut, page.bytes, page.length))
        runDeviceCommand(kOpStatusCheck);
}

void CScanDevice::fSetScannerADFSCANLIB() {
    if (reportNoFeeder("fSetScannerADFSCANLIB"))
        return;
    SourcePage page = sourcePage(true, m_pParam->reverse, m_pParam->both);
    // The paper flag is looked at only once both commands were good, so a device error is not
    // replaced by "No Paper".
    if (runDeviceCommand(kOpModeSelect, Direction::kDataOut, page.bytes, page.length) &&
        runDeviceCommand(kOpStatusCheck)) {
        reportNoPaper("fSetScannerADFSCANLIB");
    }
}

void CScanDevice::fScannerReadyADFSCANLIB() {
    if (reportNoFeeder("fScannerReadyADFSCANLIB"))
        return;
    if (runDeviceCommand(kOpTestUnitReady))
        reportNoPaper("fScannerReadyADFSCANLIB");
}

void CScanDevice::fSetMeasurementUnitSCANLIB() {
    // Overwrites the caller's value, and the new one stays even if the command fails.
    m_pParam->MeasuementUnit = kMeasurementUnit;
    uint8_t page[kUnitPageLength] = {0x03, 0x06, 0x00};
    // 1200 is 0x04B0, so page[4] becomes 0x04 and page[5] becomes 0xB0.
    storeBe16(page + 4, m_pParam->MeasuementUnit);
    if (runDeviceCommand(kOpModeSelect, Direction::kDataOut, page, kUnitPageLength))
        runDeviceCommand(kOpStatusCheck);
}

void CScanDevice::fGetICCProfileSCANLIB() {
    // The caller's buffer must hold the name and its terminator (29 bytes).
    if (!m_pParam->fICCProfileName) {
        // No command runs here, so the status is written straight to the block. On success it
        // keeps the good status the dispatcher set.
        m_pParam->status = STATUS_INVALIDPARAM;
        return;
    }
    // sizeof counts the terminator because the name is an array; declared as a pointer it would
    // give the pointer's size.
    std::memcpy(m_pParam->fICCProfileName, kICCProfileName, sizeof kICCProfileName);
}

void CScanDevice::fSetButtonNameSCANLIB() {
    runDeviceCommand(kOpButtonName, Direction::kDataOut, m_pParam->fButtonNameData,
                     m_pParam->fButtonNameSize);
}

void CScanDevice::fGetScanSetupSCANLIB() {
    // The size comes from the caller unchecked by this method, so the buffer must hold at least
    // fScanSetupSize bytes.
    runDeviceCommand(kOpGetScanSetup, Direction::kDataIn, m_pParam->fScanSetupData,
                     m_pParam->fScanSetupSize);
}

}  // namespace kvarn
