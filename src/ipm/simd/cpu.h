// Which instruction sets the processor offers, and which of them the filters may use.
//
// Filters pick their per-CPU kernel when they are initialized, from activeCpuLevel(): the best
// level the processor (and the operating system's register saving) supports, unless a test has
// lowered it. Every level gives the same output bytes as kPortable. Thread-safe: the level is one
// atomic word; tests that force it run their filters on the same thread.
#pragma once

#include <vector>

namespace kvarn::simd {

// Ordered: each level includes the ones before it.
enum class CpuLevel : int {
    kPortable = 0,    // plain C++, any x64 (and any other) processor
    kSse41 = 1,       // SSE4.1 (with SSSE3 pshufb)
    kAvx2 = 2,        // AVX2
    kAvx512Bw = 3,    // AVX-512 F, BW and VL
    kAvx512Vbmi = 4,  // AVX-512 VBMI (vpermi2b) on top of kAvx512Bw
};

// What this processor supports, read once with cpuid (and xgetbv for the register state).
CpuLevel detectedCpuLevel();

// The level filters choose from: detectedCpuLevel(), or what forceCpuLevel set.
CpuLevel activeCpuLevel();

// True when `level` includes everything of `wanted`.
constexpr bool cpuLevelAtLeast(CpuLevel level, CpuLevel wanted) {
    return static_cast<int>(level) >= static_cast<int>(wanted);
}

// True when kernels of `level` may run now.
inline bool cpuLevelActive(CpuLevel level) {
    return cpuLevelAtLeast(activeCpuLevel(), level);
}

// Caps the active level at `level` (never above what the processor has). For tests and benchmarks.
void forceCpuLevel(CpuLevel level);

// Every level from kPortable up to detectedCpuLevel(), for tests that run each path in turn.
std::vector<CpuLevel> availableCpuLevels();

// "portable", "sse4.1", "avx2", "avx512bw", "avx512vbmi".
const char* cpuLevelName(CpuLevel level);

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
