// The SimdLevel switch, read once a process: these tests run alone in a process of their own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "diag/log.h"
#include "ipm/simd/cpu.h"

namespace kvarn::simd {
namespace {

// Run by its own CTest entries, each a fresh process with the switch set (KVARN_SIMD_LEVEL, or
// SimdLevel in the registry file of KVARN_REGISTRY) and KVARN_TEST_SIMD_CAP naming the cap.
TEST(CpuLevelSwitchTest, TheSwitchCapsTheLibraryLevel) {
    const char* cap = std::getenv("KVARN_TEST_SIMD_CAP");
    if (!cap)
        GTEST_SKIP() << "run with the switch set";
    libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");
    const auto named = cpuLevelFromName(cap);
    ASSERT_TRUE(named);
    const CpuLevel expected =
        cpuLevelAtLeast(detectedCpuLevel(), *named) ? *named : detectedCpuLevel();
    EXPECT_EQ(libraryCpuLevel(), expected);
    EXPECT_EQ(activeCpuLevel(), expected);
    EXPECT_EQ(availableCpuLevels().back(), expected);
    libraryLog().reset();
}

}  // namespace
}  // namespace kvarn::simd
