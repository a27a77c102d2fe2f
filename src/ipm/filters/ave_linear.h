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
class CIpmAveLinear : public CIpmTransformStage<Interface, WindowScalerCore> {
  public:
    static constexpr int kRatioLimit = 200;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) override;

  protected:
    explicit CIpmAveLinear(const char* linesName)
        : CIpmTransformStage<Interface, WindowScalerCore>("CIpmAveLinear", linesName) {}

  private:
    using Stage = CIpmTransformStage<Interface, WindowScalerCore>;
    using Stage::deliverLines;
    using Stage::m_height;
    using Stage::m_lineSize;
    using Stage::m_outputLine;
    using Stage::m_pSource;
    using Stage::m_ready;
    using Stage::m_sourceHeight;
    using Stage::m_sourceLineSize;
    using Stage::m_sourceWidth;
    using Stage::m_width;
    using Stage::m_window;
    using Stage::registerDump;
    using Stage::startInitialize;
    using Stage::storeTargetSizes;
    using Stage::takeSourceScaleSizes;

    HRESULT refuse(HRESULT hr);
    void releaseTables();
    void buildLine(DWORD y, BYTE* out);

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
