#include "ipm/simd/cpu.h"

#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "diag/log.h"
#include "diag/settings.h"

namespace kvarn::simd {

namespace {

constexpr long long kScalarTargets = HWY_EMU128 | HWY_SCALAR;

#if HWY_ARCH_X86
constexpr CpuLevel kHighestLevel = CpuLevel::kAvx512Vbmi;

// The Highway targets each level adds to the one below it.
constexpr long long kLevelTargets[] = {
    kScalarTargets, HWY_SSSE3 | HWY_SSE4, HWY_AVX2, HWY_AVX3, HWY_AVX3_DL,
};

constexpr const char* kLevelNames[] = {"portable", "sse4.1", "avx2", "avx512bw", "avx512vbmi"};
#elif HWY_ARCH_ARM_A64
constexpr CpuLevel kHighestLevel = CpuLevel::kSve;

constexpr long long kLevelTargets[] = {
    kScalarTargets,
    HWY_NEON,
    HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128,
};

constexpr const char* kLevelNames[] = {"portable", "neon", "sve"};
#else
constexpr CpuLevel kHighestLevel = CpuLevel::kPortable;
constexpr long long kLevelTargets[] = {kScalarTargets};
constexpr const char* kLevelNames[] = {"portable"};
#endif

constexpr int kLevels = static_cast<int>(kHighestLevel) + 1;
static_assert(std::size(kLevelTargets) == kLevels && std::size(kLevelNames) == kLevels);

// Every target of `level` and of the levels below it.
long long targetsUpTo(CpuLevel level) {
    long long targets = 0;
    for (int l = 0; l <= static_cast<int>(level) && l < kLevels; ++l)
        targets |= kLevelTargets[l];
    return targets;
}

// The highest level whose own targets the processor runs (a level counts when any one of its
// targets does: SVE machines offer one of the SVE targets).
CpuLevel probe() {
    const long long supported = hwy::SupportedTargets();
    int level = 0;
    for (int l = 1; l < kLevels; ++l) {
        if ((supported & kLevelTargets[l]) == 0)
            break;
        level = l;
    }
    return static_cast<CpuLevel>(level);
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

CpuLevel lowerOf(CpuLevel a, CpuLevel b) {
    return cpuLevelAtLeast(a, b) ? b : a;
}

// The SimdLevel switch: the environment variable, then the library's Debug key.
CpuLevel switchedLevel() {
    CpuLevel level = detectedCpuLevel();
    if (const char* name = std::getenv("KVARN_SIMD_LEVEL")) {
        if (const auto named = cpuLevelFromName(name))
            level = lowerOf(level, *named);
    }
    const std::string& prefix = libraryLog().prefix();
    if (!prefix.empty()) {
        if (const auto name = readRegistryString(driverKeyPath(prefix, "Debug"), "SimdLevel")) {
            if (const auto named = cpuLevelFromName(*name))
                level = lowerOf(level, *named);
        }
    }
    return level;
}

constexpr int kNotForced = -1;
std::atomic<int> g_forcedLevel{kNotForced};

}  // namespace

CpuLevel detectedCpuLevel() {
    static const CpuLevel detected = probe();
    return detected;
}

CpuLevel libraryCpuLevel() {
    static const CpuLevel capped = switchedLevel();
    return capped;
}

CpuLevel activeCpuLevel() {
    const int forced = g_forcedLevel.load(std::memory_order_relaxed);
    const CpuLevel highest = libraryCpuLevel();
    if (forced == kNotForced || forced > static_cast<int>(highest))
        return highest;
    return static_cast<CpuLevel>(forced);
}

void forceCpuLevel(CpuLevel level) {
    g_forcedLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

std::vector<CpuLevel> availableCpuLevels() {
    std::vector<CpuLevel> levels;
    for (int l = 0; l <= static_cast<int>(libraryCpuLevel()); ++l)
        levels.push_back(static_cast<CpuLevel>(l));
    return levels;
}

const char* cpuLevelName(CpuLevel level) {
    const int l = static_cast<int>(level);
    return l >= 0 && l < kLevels ? kLevelNames[l] : "unknown";
}

std::optional<CpuLevel> cpuLevelFromName(std::string_view name) {
    const std::string lower = lowerCase(name);
    for (int l = 0; l < kLevels; ++l) {
        if (lower == kLevelNames[l])
            return static_cast<CpuLevel>(l);
    }
#if HWY_ARCH_X86
    if (lower == "avx512")
        return CpuLevel::kAvx512Vbmi;
#endif
    return std::nullopt;
}

long long highwayTargets(CpuLevel level) {
    return hwy::SupportedTargets() & targetsUpTo(level);
}

}  // namespace kvarn::simd
