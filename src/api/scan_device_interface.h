// IScanDevice: the scanner object's command interface, one operation per slot.
#pragma once

#include "kvarn/scanlib.h"

namespace kvarn {

// The trailing numbers follow declaration order, with the destructor at 0. Compiled callers reach
// a virtual function by its place in the table, so a function inserted or moved here shifts the
// later ones and breaks callers that are not rebuilt.
class IScanDevice {
  public:
    // Virtual, so deleting through this interface also runs the scanner object's own destructor.
    virtual ~IScanDevice() = default;                                              // 0
    virtual BOOL fOpenDevice(const char* devicePath, HANDLE* handle) = 0;          // 1
    virtual BOOL fCloseDevice(HANDLE handle) = 0;                                  // 2
    // A TRUE result does not prove an event: a cancelled wait can return TRUE with *transferred at
    // 0, so callers must test the count too.
    virtual BOOL fWaitOnDevice(HANDLE abortEvent, void* buffer, DWORD bufferSize,  // 3
                               DWORD* transferred) = 0;
    // From here on the operations take no arguments and return nothing. CScanDevice works on its
    // current parameter block and leaves the result there, so the block has to be set before the
    // call.
    virtual void fInitializeSCANLIB() = 0;           // 4
    virtual void fDisposeSCANLIB() = 0;              // 5
    virtual void fDeviceSearchSCANLIB() = 0;         // 6
    virtual void fScannerReserveSCANLIB() = 0;       // 7
    virtual void fScannerReleaseSCANLIB() = 0;       // 8
    virtual void fScannerWarmingUpSCANLIB() = 0;     // 9
    virtual void fGetParametersSCANLIB() = 0;        // 10
    virtual void fScannerResetSCANLIB() = 0;         // 11
    virtual void fGetScannerModeSCANLIB() = 0;       // 12
    virtual void fSetMeasurementUnitSCANLIB() = 0;   // 13
    virtual void fSetScannerReflSCANLIB() = 0;       // 14
    virtual void fSetScannerADFSCANLIB() = 0;        // 15
    virtual void fScannerReadyADFSCANLIB() = 0;      // 16
    virtual void fSetToStartSCANLIB() = 0;           // 17
    virtual void fSetParametersSCANLIB() = 0;        // 18
    virtual void fSendSCANLIB() = 0;                 // 19
    virtual void fScanSCANLIB() = 0;                 // 20
    // CScanDevice answers slots 21, 22, 24 to 27, 29 to 31 and 37 with one empty operation. They
    // still have to be declared, because they hold the later slots in place.
    virtual void fReserveUSBCompositeSCANLIB() = 0;  // 21
    virtual void fReleaseUSBCompositeSCANLIB() = 0;  // 22
    virtual void fPrepareToStartSCANLIB() = 0;       // 23
    virtual void fLoadSTIDDISCANLIB() = 0;           // 24
    virtual void fLockSTIDDISCANLIB() = 0;           // 25
    virtual void fUnLockSTIDDISCANLIB() = 0;         // 26
    virtual void fUnLoadSTIDDISCANLIB() = 0;         // 27
    virtual void fTransferReadySCANLIB() = 0;        // 28
    virtual void fReserveNDeviceSCANLIB() = 0;       // 29
    virtual void fReleaseNDeviceSCANLIB() = 0;       // 30
    virtual void fPollingNDeviceSCANLIB() = 0;       // 31
    virtual void fReadDataSCANLIB() = 0;             // 32
    virtual void fGetICCProfileSCANLIB() = 0;        // 33
    virtual void fSetButtonNameSCANLIB() = 0;        // 34
    virtual void fGetScanSetupSCANLIB() = 0;         // 35
    virtual void fShadingWaitSCANLIB() = 0;          // 36
    virtual void fNewKvarnCommandSCANLIB() = 0;      // 37
};

}  // namespace kvarn
