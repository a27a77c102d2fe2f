// Gray-to-bitonal by a fixed threshold, and inversion of bitonal lines: the black-and-white end
// of the scan chain.
#pragma once

#include "ipm/simd/bitonal_kernels.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// 8-bit gray lines to packed 1-bit lines, (width + 7) / 8 bytes each with no padding; a gray
// value at or above the threshold (signed compare) gives a set bit. Any source pointer is
// stored, null included.
class CIpmGrayToBitonal final : public CIpmTransformStage<IIpmGrayToBitonal> {
  public:
    static constexpr LONG kDefaultThreshold = 128;

    CIpmGrayToBitonal() : CIpmTransformStage("CIpmGrayToBitonal", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(LONG threshold) override;
    HRESULT setParameters() override;

  private:
    void thresholdLines(const BYTE* gray, BYTE* bitonal, DWORD nLine) const;

    LONG m_threshold = kDefaultThreshold;
    DWORD m_sourceLineSize = 0;
    bool m_initialized = false;  // a pull after a refused initialize is refused too
    // Chosen by initialize for the processor.
    simd::ThresholdKernel m_pack = simd::thresholdKernel(simd::CpuLevel::kPortable);
};

// Every bit of each line buffer inverted, the bytes past the last pixel included.
class CIpmBitonalReverse final : public CIpmTransformStage<IIpmBitonalReverse> {
  public:
    CIpmBitonalReverse() : CIpmTransformStage("CIpmBitonalReverse") {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters() override;

  private:
    // Chosen by initialize for the processor.
    simd::InvertKernel m_invert = simd::invertKernel(simd::CpuLevel::kPortable);
};

}  // namespace kvarn::ipm
