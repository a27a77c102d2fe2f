// Runs a test body once at every CPU level this processor has, kernels chosen for that level.
#pragma once

#include <gtest/gtest.h>

#include "ipm/simd/cpu.h"

namespace kvarn::test {

// `body` runs with activeCpuLevel() forced to each level in turn; failures name the level.
template <class Body>
void atEveryCpuLevel(Body body) {
    for (simd::CpuLevel level : simd::availableCpuLevels()) {
        simd::ScopedCpuLevel forced(level);
        SCOPED_TRACE(simd::cpuLevelName(level));
        body(level);
    }
}

}  // namespace kvarn::test
