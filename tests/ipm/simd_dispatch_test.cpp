// The chooser of dispatch.h: at every level a kernel table gives the best target the level
// allows, never one above it, and the portable level the scalar target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd_dispatch_test.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace kvarn::simd::HWY_NAMESPACE {

// The target this copy was compiled for.
long long compiledTarget() {
    return HWY_TARGET;
}

}  // namespace kvarn::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <gtest/gtest.h>

#include "ipm/simd/dispatch.h"

namespace kvarn::simd {
HWY_EXPORT(compiledTarget);

namespace {

long long chosenTarget(CpuLevel level) {
    return chooseKernel(HWY_DISPATCH_TABLE(compiledTarget), level)();
}

// The best (lowest) bit of `targets` that this file was compiled for.
long long bestCompiled(long long targets) {
    const long long usable = targets & HWY_TARGETS;
    return usable & -usable;
}

TEST(SimdDispatchTest, EachLevelRunsTheBestTargetItAllows) {
    for (CpuLevel level : availableCpuLevels()) {
        SCOPED_TRACE(cpuLevelName(level));
        const long long allowed = highwayTargets(level);
        const long long chosen = chosenTarget(level);
        EXPECT_NE(chosen & allowed, 0) << hwy::TargetName(chosen);
        EXPECT_EQ(chosen, bestCompiled(allowed)) << hwy::TargetName(chosen);
    }
}

TEST(SimdDispatchTest, PortableLevelRunsTheScalarTarget) {
    EXPECT_NE(chosenTarget(CpuLevel::kPortable) & (HWY_EMU128 | HWY_SCALAR), 0);
}

TEST(SimdDispatchTest, LevelsAboveTheProcessorAllowNoMoreThanItHas) {
    EXPECT_EQ(highwayTargets(CpuLevel::kAvx512Vbmi) & ~hwy::SupportedTargets(), 0);
    EXPECT_EQ(chosenTarget(CpuLevel::kAvx512Vbmi), chosenTarget(detectedCpuLevel()));
}

}  // namespace
}  // namespace kvarn::simd
#endif
