#include "ipm/simd/cpu.h"

#include <gtest/gtest.h>

#include <string>

namespace kvarn::simd {
namespace {

TEST(CpuLevelTest, ForcingCapsTheLevelAndTheScopePutsItBack) {
    const CpuLevel highest = libraryCpuLevel();
    ASSERT_EQ(activeCpuLevel(), highest);
    {
        ScopedCpuLevel portable(CpuLevel::kPortable);
        EXPECT_EQ(activeCpuLevel(), CpuLevel::kPortable);
        EXPECT_TRUE(cpuLevelActive(CpuLevel::kPortable));
        EXPECT_FALSE(cpuLevelActive(CpuLevel::kSse41));
        {
            // Never above what the library may use.
            ScopedCpuLevel top(CpuLevel::kAvx512Vbmi);
            EXPECT_EQ(activeCpuLevel(), highest);
        }
        EXPECT_EQ(activeCpuLevel(), CpuLevel::kPortable);
    }
    EXPECT_EQ(activeCpuLevel(), highest);
}

TEST(CpuLevelTest, AvailableLevelsRunFromPortableToTheLibraryLevel) {
    const auto levels = availableCpuLevels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), CpuLevel::kPortable);
    EXPECT_EQ(levels.back(), libraryCpuLevel());
    EXPECT_TRUE(cpuLevelAtLeast(detectedCpuLevel(), libraryCpuLevel()));
    for (CpuLevel level : levels) {
        SCOPED_TRACE(cpuLevelName(level));
        EXPECT_NE(std::string(cpuLevelName(level)), "unknown");
        EXPECT_EQ(cpuLevelFromName(cpuLevelName(level)), level);
        // Each level allows what the one below it does, and the processor runs all of it.
        EXPECT_NE(highwayTargets(level), 0);
        if (level != CpuLevel::kPortable) {
            const long long below =
                highwayTargets(static_cast<CpuLevel>(static_cast<int>(level) - 1));
            EXPECT_EQ(highwayTargets(level) & below, below);
            EXPECT_NE(highwayTargets(level), below);
        }
    }
}

TEST(CpuLevelTest, NamesReadInAnyCaseAndUnknownNamesCapNothing) {
    struct Case {
        const char* name;
        std::optional<CpuLevel> level;
    };
    const Case cases[] = {
        {"portable", CpuLevel::kPortable},
        {"PORTABLE", CpuLevel::kPortable},
#if defined(__x86_64__)
        {"SSE4.1", CpuLevel::kSse41},
        {"avx2", CpuLevel::kAvx2},
        {"avx512", CpuLevel::kAvx512Vbmi},
        {"AVX512BW", CpuLevel::kAvx512Bw},
        {"neon", std::nullopt},
#elif defined(__aarch64__)
        {"NEON", CpuLevel::kNeon},
        {"sve", CpuLevel::kSve},
        {"avx2", std::nullopt},
#endif
        {"", std::nullopt},
        {"fast", std::nullopt},
        {"avx2 ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpuLevelFromName(c.name), c.level) << '"' << c.name << '"';
}

}  // namespace
}  // namespace kvarn::simd
