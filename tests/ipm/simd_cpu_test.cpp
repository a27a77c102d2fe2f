#include "ipm/simd/cpu.h"

#include <gtest/gtest.h>

#include <string>

namespace kvarn::simd {
namespace {

TEST(CpuLevelTest, ForcingCapsTheLevelAndTheScopePutsItBack) {
    const CpuLevel detected = detectedCpuLevel();
    ASSERT_EQ(activeCpuLevel(), detected);
    {
        ScopedCpuLevel portable(CpuLevel::kPortable);
        EXPECT_EQ(activeCpuLevel(), CpuLevel::kPortable);
        EXPECT_TRUE(cpuLevelActive(CpuLevel::kPortable));
        EXPECT_FALSE(cpuLevelActive(CpuLevel::kSse41));
        {
            // Never above what the processor has.
            ScopedCpuLevel highest(CpuLevel::kAvx512Vbmi);
            EXPECT_EQ(activeCpuLevel(), detected);
        }
        EXPECT_EQ(activeCpuLevel(), CpuLevel::kPortable);
    }
    EXPECT_EQ(activeCpuLevel(), detected);
}

TEST(CpuLevelTest, AvailableLevelsRunFromPortableToTheDetectedOne) {
    const auto levels = availableCpuLevels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), CpuLevel::kPortable);
    EXPECT_EQ(levels.back(), detectedCpuLevel());
    for (CpuLevel level : levels)
        EXPECT_NE(std::string(cpuLevelName(level)), "unknown");
}

}  // namespace
}  // namespace kvarn::simd
