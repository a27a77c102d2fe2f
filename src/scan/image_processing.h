// CImageProcessing: the filter chain of one scan. It picks the stages the device data needs
// (decompression, padding removal, line-gap correction, plane-to-pixel, gamma, scaling,
// bitonal conversion, bit inversion), creates them by factory name, links them, sets their
// parameters and initializes them; getLinesData then delivers lines of the caller's size.
//
// RotateNum 0: one chain for an unrotated scan. RotateNum 1: the device-side stages of a rotated
// scan, drained into the work file. RotateNum 2: the work file turned, then scaled and converted.
// Failures land in the scanner's result words, with a log line.
#pragma once

#include <memory>
#include <string>

#include "device/scanner.h"
#include "kvarn/ipm.h"
#include "scan/device_mode.h"
#include "scan/image_source.h"
#include "scan/scan_parameters.h"

namespace kvarn::scan {

class GammaBlock;

// What the chain is built from.
struct ChainRequest {
    SizeSet target;                      // fWidth, fHeight, fRowbytes of the caller's block
    SCANLIBScanRequest request{};        // the caller's fScannerCmd as given
    const SCANLIBScanRequest* accepted;  // the scanner's copy after GET WINDOW
    const DeviceModeValues* device;
    const GammaBlock* gamma;
    std::string workFile;
    int32_t RotateNum = 0;
};

class CImageProcessing {
  public:
    explicit CImageProcessing(CScanner& scanner) : m_scanner(scanner) {}
    ~CImageProcessing();
    CImageProcessing(const CImageProcessing&) = delete;
    CImageProcessing& operator=(const CImageProcessing&) = delete;

    // Builds and initializes the chain; the outcome is the scanner's status.
    void initialize(const ChainRequest& request);
    // nLine finished lines into `buffer`, rows of `rowBytes` each; the byte count into
    // *lpdwResult. A chain whose lines are wider than those rows reads nothing and fails
    // (STATUS_INVALIDPARAM).
    void getLinesData(DWORD nLine, BYTE* buffer, DWORD* lpdwResult, DWORD rowBytes);
    // Failures of a stage turned into the scanner's status (never over one already set).
    void IPMErrorCheck(HRESULT result);

    // The size sets of the last build (tests and the acquisition thread).
    const FirmParam& sizes() const { return m_firm; }
    const std::string& workFile() const { return m_request.workFile; }
    // The factory names of the stages, head last (tests and log).
    std::string stageNames() const;

    struct StageKind;

  private:
    // A filter of the chain and how it is linked.
    struct Stage {
        const StageKind* kind;
        IIpmImageSource* object;
        Stage(const StageKind* k, IIpmImageSource* o) : kind(k), object(o) {}
        ~Stage() { delete object; }
        Stage(const Stage&) = delete;
        Stage& operator=(const Stage&) = delete;
    };
    bool CreateIPMFilters();
    bool CreateScalingFilter();
    bool ExecSetImageSource();
    bool ExecSetParameters();
    bool create(std::unique_ptr<Stage>& stage, const char* name, const char* logLine);
    void fail(uint16_t status, const char* line);
    bool good() const { return m_scanner.getStatus() == STATUS_GOOD; }
    void teardown();

    CScanner& m_scanner;
    ChainRequest m_request{};
    FirmParam m_firm;
    std::unique_ptr<CImageSource> m_pImageSource;
    std::unique_ptr<Stage> m_pJpeg, m_pBoundary, m_pLineGap, m_pLineToDot, m_pGammaC, m_pGammaG,
        m_pImageSourceRotate, m_pScaling2, m_pScaling, m_pGrayToMono, m_pMonoReverse;
    IIpmImageSource* m_pHead = nullptr;
};

}  // namespace kvarn::scan
