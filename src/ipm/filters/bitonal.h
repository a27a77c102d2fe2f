// Gray-to-bitonal by a fixed threshold, and inversion of bitonal lines: the black-and-white end
// of the scan chain.
#pragma once

#include "ipm/trace.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// 8-bit gray lines to packed 1-bit lines, (width + 7) / 8 bytes each with no padding; a gray
// value at or above the threshold (signed compare) gives a set bit.
class CIpmGrayToBitonal final : public IIpmGrayToBitonal {
  public:
    static constexpr LONG kDefaultThreshold = 128;

    CIpmGrayToBitonal();
    ~CIpmGrayToBitonal() override;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    DWORD getImageHeight() override;
    DWORD getImageWidth() override;
    DWORD getLineBufferSize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // Any pointer is stored, null included.
    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override;
    HRESULT setParameters(LONG threshold) override;
    HRESULT setParameters() override;

  private:
    void thresholdLines(const BYTE* gray, BYTE* bitonal, DWORD nLine) const;

    IIpmImageSource* m_pSource = nullptr;
    LONG m_threshold = kDefaultThreshold;
    DWORD m_height = 0;
    DWORD m_width = 0;
    DWORD m_lineSize = 0;
    DWORD m_sourceLineSize = 0;
    RawDumpName m_dumpName;
};

// Every bit of each line buffer inverted, the bytes past the last pixel included.
class CIpmBitonalReverse final : public IIpmBitonalReverse {
  public:
    CIpmBitonalReverse();
    ~CIpmBitonalReverse() override;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    DWORD getImageHeight() override;
    DWORD getImageWidth() override;
    DWORD getLineBufferSize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override;
    HRESULT setParameters() override;

  private:
    IIpmImageSource* m_pSource = nullptr;
    DWORD m_height = 0;
    DWORD m_width = 0;
    DWORD m_lineSize = 0;
    RawDumpName m_dumpName;
};

}  // namespace kvarn::ipm
