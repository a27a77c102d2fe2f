// Helpers of the scaler tests: random lengths and a loop over every CPU level the machine has
// (the reference models are in the kit).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "ipm/kit/scale_models.h"
#include "ipm/simd/cpu.h"

namespace kvarn::test {

// A scaler `Filter` fed by `source`, set to a target of d x e pixels at `stride` bytes a line.
template <class Filter>
std::unique_ptr<Filter> connectedScaler(IIpmImageSource& source, DWORD d, DWORD e, DWORD stride) {
    auto filter = std::make_unique<Filter>();
    EXPECT_EQ(filter->setImageSource(&source), S_OK);
    EXPECT_EQ(filter->setParameters(d, e, stride), S_OK);
    return filter;
}

inline DWORD uniformIn(std::mt19937& rng, DWORD low, DWORD high) {
    return std::uniform_int_distribution<DWORD>(low, std::max(low, high))(rng);
}

// Runs `body` once for each CPU level this machine offers, the level forced meanwhile.
inline void forEachCpuLevel(const std::function<void()>& body) {
    for (simd::CpuLevel level : simd::availableCpuLevels()) {
        SCOPED_TRACE(simd::cpuLevelName(level));
        simd::ScopedCpuLevel forced(level);
        body();
    }
}

// The same for the portable level and the best one only: for the slow tests of large images.
inline void forPortableAndBestCpuLevel(const std::function<void()>& body) {
    for (simd::CpuLevel level : {simd::CpuLevel::kPortable, simd::detectedCpuLevel()}) {
        SCOPED_TRACE(simd::cpuLevelName(level));
        simd::ScopedCpuLevel forced(level);
        body();
        if (level == simd::detectedCpuLevel())
            break;
    }
}

}  // namespace kvarn::test
