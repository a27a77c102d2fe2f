// Reference pieces of the scaler tests, written straight from the scaling rules: the walk over
// target positions, the average weights, and a loop over every CPU level the machine has.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "ipm/simd/cpu.h"

namespace kvarn::test {

// floor(a / b x 100), quotient first.
inline int percent(double a, double b) {
    return static_cast<int>(a / b * 100.0);
}

// Position i of m over n: base and fraction (accumulator kept in 1 ... m once moved).
struct WalkPosition {
    uint64_t base;
    int fraction;
};

inline std::vector<WalkPosition> walkPositions(uint64_t n, uint64_t m) {
    std::vector<WalkPosition> positions;
    uint64_t a = 0, b = 0;
    for (uint64_t i = 0; i < m; ++i) {
        positions.push_back(
            {b, i == 0 ? 0 : percent(static_cast<double>(a), static_cast<double>(m))});
        a += n;
        while (a > m) {
            a -= m;
            ++b;
        }
    }
    return positions;
}

struct Weights {
    int w[3];
};

// The average rule: blend of two neighbours when n <= m, footprint shares otherwise.
inline Weights averageRule(uint64_t n, uint64_t m, int fraction) {
    if (n <= m)
        return {{100 - fraction, fraction, 0}};
    const int r = percent(static_cast<double>(n), static_cast<double>(m));
    int w0 = 100 - fraction;
    int w1 = r - w0;
    if (w1 <= 100) {
        const int a = percent(w0, w0 + w1);
        return {{a, 100 - a, 0}};
    }
    const int w2 = w1 - 100;
    w1 = 100;
    const int t = w0 + w1 + w2;
    const int a = percent(w0, t), b = percent(w1, t);
    return {{a, b, 100 - b - a}};
}

inline BYTE clampedQuotient(int64_t value) {
    if (value < 0)
        return 0;
    if (value > 2550000)
        return 255;
    return static_cast<BYTE>(value / 10000);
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
