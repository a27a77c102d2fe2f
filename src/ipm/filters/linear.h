// Linear scaling in two passes: each source line is first rescaled to the target width, then each
// output line is made of the two scaled source lines around its position (positions in
// hundredths of an output line). Gray and colour are blended linearly in both directions;
// bitonal lines are replicated along the line and take the nearer line across.
#pragma once

#include <cstdint>

#include "ipm/filters/scaler_core.h"
#include "ipm/filters/scan_support.h"
#include "ipm/global_buffer.h"
#include "ipm/simd/scale_kernels.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

enum class LinearFormat { kMono, kGray, kColor };

// The abstract scaler: readBlock, scaleLine and interpolateLines are the per-format steps. It
// traces every operation under "CIpmLinear".
template <class Interface, LinearFormat kFormat>
class CIpmLinear : public CIpmTransformStage<Interface, ScalerTargetCore> {
  public:
    static constexpr uint32_t kBytesPerPixel = kFormat == LinearFormat::kColor ? 3 : 1;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) override;
    HRESULT readBlock(DWORD* lpdwResult) override;
    void scaleLine(const BYTE* pSource, BYTE* pDestination, DWORD sourceWidth,
                   DWORD targetWidth) override;
    void interpolateLines(const BYTE* pPrevious, const BYTE* pCurrent, BYTE* pOutput,
                          DWORD previousPosition, DWORD currentPosition,
                          DWORD outputPosition) override;

    // Bytes of pixel data in a line of `width` pixels.
    static uint64_t pixelBytes(uint64_t width);

  protected:
    CIpmLinear() : CIpmTransformStage<Interface, ScalerTargetCore>("CIpmLinear") {}

  private:
    using Stage = CIpmTransformStage<Interface, ScalerTargetCore>;

    HRESULT refuse(HRESULT hr);
    void releaseBuffers();
    void scaleBlock();
    DWORD position(uint64_t sourceLine) const;
    HRESULT makeLine(DWORD outputPosition, BYTE* out, DWORD* lpdwResult);

    uint32_t m_sourceWidth = 0;
    uint32_t m_sourceHeight = 0;
    uint32_t m_sourceLineSize = 0;
    bool m_ready = false;
    uint32_t m_blockLines = 0;
    int64_t m_blockStart = 0;
    GlobalBuffer m_block;
    GlobalBuffer m_previous;
    GlobalBuffer m_temporary;
    uint64_t m_currentLine = 0;
    DWORD m_previousPosition = 0;
    DWORD m_outputCounter = 0;
    // The filter's own column walk, for scaleLine calls with its source and target widths.
    LinearPlan m_plan;
    LinearKernels m_kernels = linearKernels(simd::activeCpuLevel());
};

class CIpmLinearMono final : public CIpmLinear<IIpmLinearMono, LinearFormat::kMono> {};
class CIpmLinearGray final : public CIpmLinear<IIpmLinearGray, LinearFormat::kGray> {};
class CIpmLinearColor final : public CIpmLinear<IIpmLinearColor, LinearFormat::kColor> {};

}  // namespace kvarn::ipm
