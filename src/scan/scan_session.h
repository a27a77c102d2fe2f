// ScanSession: what the scanner object keeps for a scan beside the device port: the device-side
// copy of the request and the device's mode values (the scan parameters), the image-processing
// chain, the acquisition thread and the transfer to the caller. CScanDevice owns one for its whole
// life and calls it from its commands; the scan path fills the parts in.
//
// The caller's thread runs every call; the acquisition thread reads the parameters and the chain
// and writes the transfer's progress while it runs, so nothing here changes under it except
// through stopAcquisition() first.
#pragma once

#include "kvarn/scanlib.h"
#include "scan/acquisition.h"
#include "scan/device_mode.h"
#include "scan/image_chain.h"
#include "scan/transfer.h"

namespace kvarn::scan {

class ScanSession {
  public:
    ScanSession() = default;
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // The device-side scan request: fScannerCmd as kSetToStartSCANLIB copies and adjusts it.
    SCANLIBScanRequest& scannerCmd() { return m_scannerCmd; }
    // The device-side mode values of the last kGetScannerModeSCANLIB.
    DeviceModeValues& modeValues() { return m_modeValues; }
    const DeviceModeValues& modeValues() const { return m_modeValues; }
    ImageChain& chain() { return m_chain; }
    Acquisition& acquisition() { return m_acquisition; }
    Transfer& transfer() { return m_transfer; }

    // Teardown hooks of the commands: release and reset end a running acquisition before their
    // device command; dispose frees the chain and the gamma block.
    void stopAcquisition();
    void releaseScanResources();

  private:
    SCANLIBScanRequest m_scannerCmd{};
    DeviceModeValues m_modeValues;
    // In this order, so that destruction (unload) ends the acquisition before it frees the chain
    // and the progress word the thread writes.
    Transfer m_transfer;
    ImageChain m_chain;
    Acquisition m_acquisition;
};

}  // namespace kvarn::scan
