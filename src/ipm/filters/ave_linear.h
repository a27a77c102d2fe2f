// Average-linear scaling: area averaging down the image and linear interpolation along the
// line, for images that get wider and shorter. Uses the walk, the weights and the source window
// of the average scaler (scaler_core.h).
#pragma once

#include "ipm/filters/scaler_core.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Both ratios are held to the limit, although only the vertical one enters the weights. A
// target taller than the source (outside what the scan chain asks for) blends two rows, as the
// average scaler does when it grows.
inline constexpr ScalerRecipe kAveLinearGray{1, ScalerRecipe::Rule::kLinear,
                                             ScalerRecipe::Rule::kAverage, true, kDumpAveLinear};
inline constexpr ScalerRecipe kAveLinearColor{3, ScalerRecipe::Rule::kLinear,
                                              ScalerRecipe::Rule::kAverage, true, kDumpAveLinear};

// Traces as "CIpmAveLinear", its getLinesData under the concrete class's name.
class CIpmAveLinearGray final : public CIpmWindowScaler<IIpmAveLinearGray, kAveLinearGray> {
  public:
    CIpmAveLinearGray() : CIpmWindowScaler("CIpmAveLinear", "CIpmAveLinearGray") {}
};

class CIpmAveLinearColor final : public CIpmWindowScaler<IIpmAveLinearColor, kAveLinearColor> {
  public:
    CIpmAveLinearColor() : CIpmWindowScaler("CIpmAveLinear", "CIpmAveLinearColor") {}
};

}  // namespace kvarn::ipm
