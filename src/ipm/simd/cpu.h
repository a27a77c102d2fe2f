// Which instruction sets the processor offers, and which of them the filters may use.
//
// Every per-CPU kernel is one Highway source compiled for each target (dispatch.h); a level here
// is the set of Highway targets a kernel may be chosen from. Filters pick their kernels when they
// are initialized, from activeCpuLevel(): the best level the processor (and the operating system's
// register saving) supports, capped for the whole library by the SimdLevel switch (the Debug
// key's value, or KVARN_SIMD_LEVEL in the environment), and lowered further by tests. Every level
// gives the same output bytes as kPortable. Thread-safe: the forced level is one atomic word;
// tests that force it run their filters on the same thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kvarn::simd {

// Ordered: each level includes the ones before it. The levels above kPortable are of one
// processor family: x86 (SSE4.1 ... AVX-512 VBMI) or ARM64 (NEON, SVE).
enum class CpuLevel : int {
    kPortable = 0,    // Highway's scalar target (EMU128): plain C++, any processor
    kSse41 = 1,       // SSE4.1 (with SSSE3 pshufb): Highway's SSE4
    kAvx2 = 2,        // AVX2 (with BMI2, FMA): Highway's AVX2
    kAvx512Bw = 3,    // AVX-512 F, BW, DQ and VL: Highway's AVX3
    kAvx512Vbmi = 4,  // AVX-512 VBMI, VBMI2, VNNI ... on top: Highway's AVX3_DL
    kNeon = 1,        // ARM64 NEON: Highway's NEON
    kSve = 2,         // ARM64 SVE or SVE2, any vector length: Highway's SVE targets
};

// What this processor supports (as Highway detects it), read once.
CpuLevel detectedCpuLevel();

// detectedCpuLevel() capped by the library's SimdLevel switch: the highest level filters may use.
// The switch is read once, the first time a level is asked for: the environment variable
// KVARN_SIMD_LEVEL, and the string value SimdLevel under the library's Debug key; the lower of
// the two holds. A name cpuLevelFromName does not know caps nothing.
CpuLevel libraryCpuLevel();

// The level filters choose from: libraryCpuLevel(), or lower when forceCpuLevel set it so.
CpuLevel activeCpuLevel();

// True when `level` includes everything of `wanted`.
constexpr bool cpuLevelAtLeast(CpuLevel level, CpuLevel wanted) {
    return static_cast<int>(level) >= static_cast<int>(wanted);
}

// True when kernels of `level` may run now.
inline bool cpuLevelActive(CpuLevel level) {
    return cpuLevelAtLeast(activeCpuLevel(), level);
}

// Caps the active level at `level` (never above libraryCpuLevel()). For tests and benchmarks.
void forceCpuLevel(CpuLevel level);

// Every level from kPortable up to libraryCpuLevel(), for tests that run each path in turn.
std::vector<CpuLevel> availableCpuLevels();

// x86: "portable", "sse4.1", "avx2", "avx512bw", "avx512vbmi"; ARM64: "portable", "neon", "sve".
const char* cpuLevelName(CpuLevel level);

// The level of a name cpuLevelName gives, any letter case; "avx512" is the highest AVX-512
// level. Names of the other processor family are not known.
std::optional<CpuLevel> cpuLevelFromName(std::string_view name);

// The Highway targets (HWY_* bits) a kernel may be chosen from at `level` on this processor.
long long highwayTargets(CpuLevel level);

// Forces a level for its lifetime and puts the previous one back.
class ScopedCpuLevel {
  public:
    explicit ScopedCpuLevel(CpuLevel level) : m_previous(activeCpuLevel()) { forceCpuLevel(level); }
    ~ScopedCpuLevel() { forceCpuLevel(m_previous); }
    ScopedCpuLevel(const ScopedCpuLevel&) = delete;
    ScopedCpuLevel& operator=(const ScopedCpuLevel&) = delete;

  private:
    CpuLevel m_previous;
};

}  // namespace kvarn::simd
