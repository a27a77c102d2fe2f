/*
 * Rebuilds the image-processing chain for one pass of a scan, with the gamma tables it looks up.
 * The old chain goes first, then gamma tables, work file path and chain are made in that order.
 * Each step that fails puts its status in the scanner and leaves no chain behind, so a caller
 * reads the outcome from the scanner.
 */
#include "scan/image_chain.h"

#include <new>

#include "diag/log.h"

namespace kvarn::scan {

void ImageChain::InitIPMFilter(CScanner& scanner, const SCANLIBParam& param,
                               const SCANLIBScanRequest& accepted, const DeviceModeValues& device,
                               int32_t RotateNum) {
    CKvarnLog& log = libraryLog();
    if (m_processing) {
        m_processing.reset();
        m_gamma.release();
    }
    m_processing.reset(new (std::nothrow) CImageProcessing(scanner));
    if (!m_processing) {
        scanner.setResultWords(STATUS_MEMORYERROR);
        log.error("    ***** ERROR ***** InitIPMFilter : STATUS_MEMORYERROR");
        return;
    }
    const SCANLIBScanRequest& request = param.fScannerCmd;
    // RotateNum 2 takes its lines from the work file and creates no table lookup stage, so it
    // needs no tables.
    if (RotateNum == 0 || RotateNum == 1) {
        const GammaRequest gamma{request.fGamma.num, request.fGammaData, device.GammaType,
                                 request.fCMode, request.fReverseImage};
        const uint16_t status = m_gamma.build(gamma);
        if (status != STATUS_GOOD) {
            scanner.setResultWords(status);
            m_processing.reset();
            return;
        }
    }
    const std::optional<std::string> workFile = workFilePath(request.fszWorkDir);
    if (!workFile) {
        // Never cut into another path or past the buffer.
        log.error("    ***** ERROR ***** InitIPMFilter : fszWorkDir is invalid.");
        scanner.setResultWords(STATUS_INVALIDPARAM);
        m_processing.reset();
        return;
    }
    ChainRequest chain;
    chain.target = {param.fWidth, param.fHeight, param.fRowbytes};
    chain.request = request;
    chain.accepted = &accepted;
    chain.device = &device;
    chain.gamma = &m_gamma;
    chain.workFile = *workFile;
    chain.RotateNum = RotateNum;
    m_processing->initialize(chain);
    // initialize() returns nothing; the scanner's status is the only sign of failure, so a bad
    // status drops the chain.
    if (scanner.getStatus() != STATUS_GOOD)
        m_processing.reset();
}

}  // namespace kvarn::scan
