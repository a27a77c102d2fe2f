// Bilinear scaling: each output pixel blended from the four source pixels around its position,
// with weights in whole percent, at any ratio in either direction. Uses the walk and the source
// window of the average scaler.
#pragma once

#include <cstdint>

#include "ipm/filters/area_kernels.h"
#include "ipm/filters/average.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Gray or colour (each byte alone with the same weights). Traces as "CIpmBiLinear", its
// getLinesData under the concrete class's name.
template <class Interface, int kBytesPerPixel>
class CIpmBiLinear : public CIpmTransformStage<Interface, WindowScalerCore> {
  public:
    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) override;

  protected:
    explicit CIpmBiLinear(const char* linesName)
        : CIpmTransformStage<Interface, WindowScalerCore>("CIpmBiLinear", linesName) {}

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
    void buildLine(BYTE* out);

    ScaleWalk m_rows{0, 1};
    TapPlan m_columns;
    FilteredRows m_filtered;
    AreaKernels m_kernels{};
};

class CIpmBiLinearGray final : public CIpmBiLinear<IIpmBiLinearGray, 1> {
  public:
    CIpmBiLinearGray() : CIpmBiLinear("CIpmBiLinearGray") {}
};

class CIpmBiLinearColor final : public CIpmBiLinear<IIpmBiLinearColor, 3> {
  public:
    CIpmBiLinearColor() : CIpmBiLinear("CIpmBiLinearColor") {}
};

}  // namespace kvarn::ipm
