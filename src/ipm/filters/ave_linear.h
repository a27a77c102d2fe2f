// Average-linear scaling: area averaging down the image and linear interpolation along the
// line, for images that get wider and shorter. Uses the walk, the weights and the source window
// of the average scaler.
#pragma once

#include <cstdint>

#include "ipm/filters/area_kernels.h"
#include "ipm/filters/average.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Gray or colour (each byte alone with the same weights). Traces as "CIpmAveLinear", its
// getLinesData under the concrete class's name. A target taller than the source (outside what
// the scan chain asks for) blends two rows, as the average scaler does when it grows.
template <class Interface, int kBytesPerPixel>
class CIpmAveLinear : public CIpmTransformStage<Interface> {
  public:
    static constexpr int kRatioLimit = 200;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) override;

  protected:
    explicit CIpmAveLinear(const char* linesName)
        : CIpmTransformStage<Interface>("CIpmAveLinear"), m_linesName(linesName) {}

  private:
    using Stage = CIpmTransformStage<Interface>;
    using Stage::appendDump;
    using Stage::m_height;
    using Stage::m_lineSize;
    using Stage::m_pSource;
    using Stage::m_width;
    using Stage::registerDump;
    using Stage::startInitialize;
    using Stage::traceCall;

    HRESULT refuse(HRESULT hr);
    void releaseTables();
    void buildLine(DWORD y, BYTE* out);

    const char* m_linesName;
    uint32_t m_sourceWidth = 0;
    uint32_t m_sourceHeight = 0;
    uint32_t m_sourceLineSize = 0;
    bool m_ready = false;
    DWORD m_outputLine = 0;
    SourceWindow m_window;
    WorkArray<TapWeights> m_rowWeights;
    WorkArray<uint32_t> m_rowBases;
    WorkArray<uint16_t> m_columnSums;
    TapPlan m_columns;
    AreaKernels m_kernels{};
};

class CIpmAveLinearGray final : public CIpmAveLinear<IIpmAveLinearGray, 1> {
  public:
    CIpmAveLinearGray() : CIpmAveLinear("CIpmAveLinearGray") {}
};

class CIpmAveLinearColor final : public CIpmAveLinear<IIpmAveLinearColor, 3> {
  public:
    CIpmAveLinearColor() : CIpmAveLinear("CIpmAveLinearColor") {}
};

// The two-tap plan of a linear blend along a line of s over d pixels: each output pixel takes
// column j and j + 1 (the last column past the end) with weights 100 - f and f.
void buildLinearPlan(TapPlan& plan, uint32_t s, uint32_t d, uint32_t bytesPerPixel);

}  // namespace kvarn::ipm
