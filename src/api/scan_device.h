// CScanDevice: the library's one scanner object. Commands reach it through LowerTarskSCANLIB,
// which checks the command sequence, runs the command's operation and logs the result.
#pragma once

#include <cstdint>

#include "api/scan_device_interface.h"
#include "device/scanner.h"
#include "scan/scan_session.h"

namespace kvarn {

class CScanDevice : public IScanDevice, public CScanner {
  public:
    CScanDevice();
    ~CScanDevice() override;

    // The dispatcher behind TarskSCANLIB.
    void LowerTarskSCANLIB(int16_t command, SCANLIBParam* param);
    // Sets STATUS_INVALIDPARAM in the current block when `command` is not allowed now.
    void CheckKvarnSequence(int16_t command);

    int32_t getSequenceState() const { return m_nSequence; }
    SCANLIBParam* getCurrentParam() const { return m_pParam; }

    // Port exports.
    BOOL fOpenDevice(const char* devicePath, HANDLE* handle) override;
    BOOL fCloseDevice(HANDLE handle) override;
    BOOL fWaitOnDevice(HANDLE abortEvent, void* buffer, DWORD bufferSize,
                       DWORD* transferred) override;

    // Commands.
    void fInitializeSCANLIB() override;
    void fDisposeSCANLIB() override;
    void fDeviceSearchSCANLIB() override;
    void fScannerReserveSCANLIB() override;
    void fScannerReleaseSCANLIB() override;
    void fScannerWarmingUpSCANLIB() override;
    void fGetParametersSCANLIB() override;
    void fScannerResetSCANLIB() override;
    void fGetScannerModeSCANLIB() override;
    void fSetMeasurementUnitSCANLIB() override;
    void fSetScannerReflSCANLIB() override;
    void fSetScannerADFSCANLIB() override;
    void fScannerReadyADFSCANLIB() override;
    void fSetToStartSCANLIB() override;
    void fSetParametersSCANLIB() override;
    void fSendSCANLIB() override;
    void fScanSCANLIB() override;
    void fPrepareToStartSCANLIB() override;
    void fTransferReadySCANLIB() override;
    void fReadDataSCANLIB() override;
    void fGetICCProfileSCANLIB() override;
    void fSetButtonNameSCANLIB() override;
    void fGetScanSetupSCANLIB() override;
    void fShadingWaitSCANLIB() override;

    // The no-operation slots all run the one empty operation.
    void fNoOperationSCANLIB() {}
    void fReserveUSBCompositeSCANLIB() override { fNoOperationSCANLIB(); }
    void fReleaseUSBCompositeSCANLIB() override { fNoOperationSCANLIB(); }
    void fLoadSTIDDISCANLIB() override { fNoOperationSCANLIB(); }
    void fLockSTIDDISCANLIB() override { fNoOperationSCANLIB(); }
    void fUnLockSTIDDISCANLIB() override { fNoOperationSCANLIB(); }
    void fUnLoadSTIDDISCANLIB() override { fNoOperationSCANLIB(); }
    void fReserveNDeviceSCANLIB() override { fNoOperationSCANLIB(); }
    void fReleaseNDeviceSCANLIB() override { fNoOperationSCANLIB(); }
    void fPollingNDeviceSCANLIB() override { fNoOperationSCANLIB(); }
    void fNewKvarnCommandSCANLIB() override { fNoOperationSCANLIB(); }

  protected:
    // Runs the operation of an allowed command.
    void runCommand(int16_t command);
    // Sets the state that follows a command, from its result.
    void updateSequenceState(int16_t command);
    // Reports an operation this build cannot perform as a port failure.
    void reportUnavailable(const char* operation);

    // How a device command is retried while the device is busy.
    enum class Retry { kWhileBusy, kWhileScanning, kNever };
    // Sends a device command, copies its result into the current block and answers whether the
    // status is good: an operation goes on after a good status and stops at any other, so the
    // block holds the result of the command that stopped it.
    bool runDeviceCommand(uint8_t opcode, CommandDirection direction = CommandDirection::kNoData,
                          void* data = nullptr, DWORD length = 0, Retry retry = Retry::kWhileBusy);
    // READ IMAGE SIZE, logging the device's figures; true after a good status.
    bool readImageSize();
    // InitIPMFilter for the current request and the scanner's copy, result into the block.
    void buildChain(int32_t RotateNum);
    // A scanner without a feeder gets no feeder command: true, with 2/4/0/0 in the block.
    bool reportNoFeeder(const char* operation);
    // After a good status phase, an empty feeder tray: 2/3/3Ah/0 in the block.
    void reportNoPaper(const char* operation);

    int32_t m_nSequence = 0;
    SCANLIBParam* m_pParam = nullptr;
    // The scan's state: request, mode values, chain, acquisition, transfer.
    scan::ScanSession m_session;
};

}  // namespace kvarn
