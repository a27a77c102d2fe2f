// The scan's image-processing chain and its gamma block, as the scanner object holds them: at
// most one chain, rebuilt at every start of a scan (and between the passes of a rotated scan).
#pragma once

#include <memory>

#include "device/scanner.h"
#include "scan/device_mode.h"
#include "scan/gamma_block.h"
#include "scan/image_processing.h"

namespace kvarn::scan {

class ImageChain {
  public:
    ImageChain() = default;
    ~ImageChain() { release(); }
    ImageChain(const ImageChain&) = delete;
    ImageChain& operator=(const ImageChain&) = delete;

    // Replaces the chain by one built for `param` (the caller's block: target size and request),
    // `accepted` (the scanner's copy after GET WINDOW) and RotateNum; the gamma block is built
    // for RotateNum 0 and 1. The outcome is the scanner's status; a failed build leaves no chain.
    void InitIPMFilter(CScanner& scanner, const SCANLIBParam& param,
                       const SCANLIBScanRequest& accepted, const DeviceModeValues& device,
                       int32_t RotateNum);

    CImageProcessing* processing() { return m_processing.get(); }
    const GammaBlock& gamma() const { return m_gamma; }
    // Deletes the chain with every stage; the gamma block stays for SEND.
    void deleteChain() { m_processing.reset(); }

    // Deletes the chain with every stage and frees the gamma block, where they exist
    // (kDisposeSCANLIB, a failed read, unload). Only while no acquisition runs.
    void release() {
        m_processing.reset();
        m_gamma.release();
    }

  private:
    std::unique_ptr<CImageProcessing> m_processing;
    GammaBlock m_gamma;
};

}  // namespace kvarn::scan
