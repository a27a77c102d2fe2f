// Average scaling: gray or colour lines to a target size, each output pixel a weighted average
// of a 3 x 3 neighbourhood of source pixels (an area average when shrinking, a linear blend when
// growing), at most a factor of 2 of reduction in each direction. Its walk, weight rules and
// source window (scaler_core.h) are the pieces of the average-linear and bilinear scalers too.
#pragma once

#include "ipm/filters/scaler_core.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

inline constexpr ScalerRecipe kAverageGray{1, ScalerRecipe::Rule::kAverage,
                                           ScalerRecipe::Rule::kAverage, true, kDumpAverage};
inline constexpr ScalerRecipe kAverageColor{3, ScalerRecipe::Rule::kAverage,
                                            ScalerRecipe::Rule::kAverage, true, kDumpAverage};

// Traces as "CIpmAverage", its getLinesData under the concrete class's name.
class CIpmAverageGray final : public CIpmWindowScaler<IIpmAverageGray, kAverageGray> {
  public:
    CIpmAverageGray() : CIpmWindowScaler("CIpmAverage", "CIpmAverageGray") {}
};

class CIpmAverageColor final : public CIpmWindowScaler<IIpmAverageColor, kAverageColor> {
  public:
    CIpmAverageColor() : CIpmWindowScaler("CIpmAverage", "CIpmAverageColor") {}
};

}  // namespace kvarn::ipm
