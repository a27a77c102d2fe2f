// Bilinear scaling: each output pixel blended from the four source pixels around its position,
// with weights in whole percent, at any ratio in either direction. Uses the walk and the source
// window of the average scaler (scaler_core.h).
#pragma once

#include "ipm/filters/scaler_core.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

inline constexpr ScalerRecipe kBiLinearGray{1, ScalerRecipe::Rule::kLinear,
                                            ScalerRecipe::Rule::kLinear, false, kDumpBiLinear};
inline constexpr ScalerRecipe kBiLinearColor{3, ScalerRecipe::Rule::kLinear,
                                             ScalerRecipe::Rule::kLinear, false, kDumpBiLinear};

// Traces as "CIpmBiLinear", its getLinesData under the concrete class's name.
class CIpmBiLinearGray final : public CIpmWindowScaler<IIpmBiLinearGray, kBiLinearGray> {
  public:
    CIpmBiLinearGray() : CIpmWindowScaler("CIpmBiLinear", "CIpmBiLinearGray") {}
};

class CIpmBiLinearColor final : public CIpmWindowScaler<IIpmBiLinearColor, kBiLinearColor> {
  public:
    CIpmBiLinearColor() : CIpmWindowScaler("CIpmBiLinear", "CIpmBiLinearColor") {}
};

}  // namespace kvarn::ipm
