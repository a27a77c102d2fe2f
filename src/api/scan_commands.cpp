// Scan commands: parameters, start of scan, acquisition and transfer.
#include <algorithm>

#include "api/scan_device.h"
#include "diag/log.h"
#include "protocol/commands.h"
#include "scan/scan_window.h"

namespace kvarn {

namespace {

using namespace protocol;
using Direction = CommandDirection;

constexpr DWORD kTransferReadyWaitMs = 100;
constexpr int16_t kFullProgress = 100;
constexpr int16_t kHalfTurn = 180;
constexpr int16_t kFullTurn = 360;

}  // namespace

void CScanDevice::fSetParametersSCANLIB() {
    const scan::SetWindowPlan plan = scan::planSetWindow(
        m_session.scannerCmd(), m_session.modeValues().windowOption, libraryLog());
    if (!plan.send) {
        m_pParam->status = plan.refusal.status;
        m_pParam->senseKey = plan.refusal.senseKey;
        m_pParam->senseCode = plan.refusal.senseCode;
        m_pParam->senseQualifier = plan.refusal.senseQualifier;
        return;
    }
    scan::WindowDescriptor descriptor = plan.descriptor;
    if (runDeviceCommand(kOpSetWindow, Direction::kDataOut, descriptor.data(),
                         scan::kWindowDescriptorLength))
        runDeviceCommand(kOpStatusCheck);
}

void CScanDevice::fGetParametersSCANLIB() {
    scan::GetWindowReply reply{};
    if (runDeviceCommand(kOpGetWindow, Direction::kDataIn, reply.data(),
                         scan::getWindowLength(libraryLog().mirovel())))
        scan::applyGetWindow(reply, m_session.scannerCmd());
}

bool CScanDevice::readImageSize() {
    scan::ReadImageSizeReply reply{};
    if (!runDeviceCommand(kOpReadImageSize, Direction::kDataIn, reply.data(),
                          scan::readImageSizeLength(libraryLog().mirovel())))
        return false;
    scan::logReadImageSize(reply, libraryLog());
    return true;
}

void CScanDevice::fSendSCANLIB() {
    const scan::GammaBlock& gamma = m_session.chain().gamma();
    if (!gamma) {
        m_pParam->status = STATUS_INVALIDPARAM;
        return;
    }
    if (runDeviceCommand(kOpSend, Direction::kDataOut, const_cast<BYTE*>(gamma.data()),
                         gamma.size()))
        runDeviceCommand(kOpStatusCheck);
}

void CScanDevice::fScanSCANLIB() {
    runDeviceCommand(kOpScan);
}

void CScanDevice::buildChain(int32_t RotateNum) {
    m_session.chain().InitIPMFilter(*this, *m_pParam, m_session.scannerCmd(),
                                    m_session.modeValues(), RotateNum);
    copyResultTo(m_pParam);
}

void CScanDevice::fSetToStartSCANLIB() {
    // A page left unfinished: its thread ends before its chain goes.
    m_session.stopAcquisition();
    if (scan::CalculateTWAINParam(*m_pParam, libraryLog()) != STATUS_GOOD)
        return;
    SCANLIBScanRequest& copy = m_session.scannerCmd();
    copy = m_pParam->fScannerCmd;
    fSetParametersSCANLIB();
    if (m_pParam->status != STATUS_GOOD)
        return;
    if (!libraryLog().mirovel()) {
        fGetParametersSCANLIB();
        if (m_pParam->status != STATUS_GOOD)
            return;
    }
    if (!readImageSize())
        return;
    const bool duplex = m_pParam->both != 0 && m_pParam->reverse != 0;
    scan::Transfer& transfer = m_session.transfer();
    if (duplex && transfer.takeBackSide()) {
        copy.fRotate = static_cast<int16_t>(copy.fRotate + kHalfTurn);
        if (copy.fRotate >= kFullTurn)
            copy.fRotate = static_cast<int16_t>(copy.fRotate - kFullTurn);
    }
    // Until SCAN is sent the device has scanned no side: a page that fails before it gives its
    // side back, so the page started again is that side and later sides stay with their sheets.
    const auto failedBeforeScan = [&] {
        if (duplex)
            transfer.giveBackSide();
    };
    buildChain(copy.fRotate != 0 ? 1 : 0);
    if (m_pParam->status != STATUS_GOOD)
        return failedBeforeScan();
    fSendSCANLIB();
    if (m_pParam->status != STATUS_GOOD)
        return failedBeforeScan();
    m_pParam->fActualTransferCount = 0;
    transfer.setProgress(0);
    if (!startReadCounters()) {
        m_pParam->status = STATUS_INVALIDPARAM;
        return failedBeforeScan();
    }
    fScanSCANLIB();
}

void CScanDevice::fShadingWaitSCANLIB() {
    runDeviceCommand(kOpTestUnitReady, Direction::kNoData, nullptr, 0, Retry::kNever);
    if (m_pParam->status == STATUS_BUSY_STILOOP) {
        m_pParam->status = STATUS_GOOD;
        setResultWords(STATUS_GOOD);
    }
    if (m_pParam->status != STATUS_GOOD || m_session.scannerCmd().fRotate == 0)
        return;
    scan::CImageProcessing* chain = m_session.chain().processing();
    if (!chain) {
        m_pParam->status = STATUS_INVALIDPARAM;
        return;
    }
    scan::Acquisition::Job job;
    job.scanner = this;
    job.chain = chain;
    job.transfer = &m_session.transfer();
    job.actual = chain->sizes().actual;
    job.workFile = chain->workFile();
    m_pParam->status = m_session.acquisition().start(std::move(job));
}

void CScanDevice::fTransferReadySCANLIB() {
    if (m_session.scannerCmd().fRotate == 0) {
        m_pParam->fProgress = scan::Transfer::kNoProgress;
        return;
    }
    scan::Acquisition& acquisition = m_session.acquisition();
    if (!acquisition.started()) {
        libraryLog().error("    ***** ERROR ***** fTransferReadySCANLIB : STATUS_INVALIDPARAM");
        m_pParam->status = STATUS_INVALIDPARAM;
        return;
    }
    const scan::Acquisition::Wait wait = acquisition.waitForEnd(kTransferReadyWaitMs);
    m_pParam->fProgress = m_session.transfer().progress();
    if (wait == scan::Acquisition::Wait::kTimeout) {
        libraryLog().line(3, "    fTransferReadySCANLIB() -- Progress = %d", m_pParam->fProgress);
        m_pParam->fProgress = std::min(m_pParam->fProgress, kFullProgress);
        m_pParam->status = STATUS_TRANSFERNOTREADY;
        return;
    }
    if (wait == scan::Acquisition::Wait::kStopped)
        return;
    copyResultTo(m_pParam);
    if (m_pParam->status != STATUS_GOOD)
        return;
    m_pParam->fProgress = kFullProgress;
    buildChain(2);
}

void CScanDevice::fReadDataSCANLIB() {
    CKvarnLog& log = libraryLog();
    SCANLIBParam& param = *m_pParam;
    if (!param.fDataBuffer || param.fTransferSize == 0 || param.fRowbytes == 0) {
        param.status = STATUS_INVALIDPARAM;
        log.error("    ***** ERROR ***** fReadDataSCANLIB : STATUS_INVALIDPARAM");
        return;
    }
    const DWORD dwLines = param.fTransferSize / param.fRowbytes;
    // Lines past the page are refused here, before the chain: a scaler that grows the page (the
    // linear family) repeats its last line rather than fail, so the chain alone would hand them
    // out.
    if (param.fActualTransferCount >= param.fTotalLines ||
        dwLines > param.fTotalLines - param.fActualTransferCount) {
        param.status = STATUS_INVALIDPARAM;
        log.error("    ***** ERROR ***** fReadDataSCANLIB : Required data is too much.");
        return;
    }
    scan::ImageChain& chain = m_session.chain();
    DWORD delivered = 0;
    if (scan::CImageProcessing* processing = chain.processing()) {
        // The chain reports into the scanner's status words: cleared first, so that a status an
        // earlier command left there is not taken for the chain's failure.
        setResultWords(STATUS_GOOD);
        processing->getLinesData(dwLines, static_cast<BYTE*>(param.fDataBuffer), &delivered,
                                 param.fRowbytes);
    } else {
        setResultWords(STATUS_INVALIDPARAM);
    }
    copyResultTo(&param);
    if (param.status != STATUS_GOOD) {
        chain.release();
        return;
    }
    if (delivered / param.fRowbytes != dwLines) {
        log.error(
            "    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. fReadDataSCANLIB : "
            "Acquired data is not enough.");
        chain.release();
        param.status = STATUS_CHECKCONDITION;
        param.senseKey = kLibrarySenseKey;
        param.senseCode = 0;
        param.senseQualifier = 0;
        return;
    }
    param.fActualTransferCount += dwLines;
    log.line(3,
             "    fReadDataSCANLIB() : fTransferSize=%6d, fRowbytes=%5d, dwLines=%3d, "
             "fActualTransferCount=%5d",
             static_cast<int>(param.fTransferSize), static_cast<int>(param.fRowbytes),
             static_cast<int>(dwLines), static_cast<int>(param.fActualTransferCount));
    if (param.fActualTransferCount >= param.fTotalLines) {
        if (!readImageSize())
            return;
        runDeviceCommand(kOpTestUnitReady);
    }
}

}  // namespace kvarn
