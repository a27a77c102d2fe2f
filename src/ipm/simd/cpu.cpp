#include "ipm/simd/cpu.h"

#include <atomic>

#include "ipm/simd/target.h"

#if KVARN_SIMD_X86
#include <cpuid.h>
#endif

namespace kvarn::simd {

namespace {

#if KVARN_SIMD_X86
struct CpuidRegisters {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters cpuid(unsigned leaf, unsigned subleaf) {
    CpuidRegisters r;
    if (!__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx))
        return {};
    return r;
}

// XCR0: which register states the operating system saves on a context switch.
unsigned long long readXcr0() {
    unsigned eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

bool bit(unsigned word, int n) {
    return (word >> n) & 1u;
}

CpuLevel probe() {
    const CpuidRegisters leaf1 = cpuid(1, 0);
    const bool sse41 = bit(leaf1.ecx, 19) && bit(leaf1.ecx, 9);  // SSE4.1 and SSSE3
    if (!sse41)
        return CpuLevel::kPortable;
    const bool osSavesRegisters = bit(leaf1.ecx, 27) && bit(leaf1.ecx, 28);  // OSXSAVE, AVX
    if (!osSavesRegisters)
        return CpuLevel::kSse41;
    const unsigned long long xcr0 = readXcr0();
    const bool ymmSaved = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
    const bool zmmSaved = (xcr0 & 0xE6) == 0xE6;  // plus opmask and both ZMM halves
    const CpuidRegisters leaf7 = cpuid(7, 0);
    if (!ymmSaved || !bit(leaf7.ebx, 5))  // AVX2
        return CpuLevel::kSse41;
    const bool avx512bw = bit(leaf7.ebx, 16) && bit(leaf7.ebx, 30) && bit(leaf7.ebx, 31);
    if (!zmmSaved || !avx512bw)  // F, BW, VL
        return CpuLevel::kAvx2;
    return bit(leaf7.ecx, 1) ? CpuLevel::kAvx512Vbmi : CpuLevel::kAvx512Bw;
}
#else
CpuLevel probe() {
    return CpuLevel::kPortable;
}
#endif

constexpr int kNotForced = -1;
std::atomic<int> g_forcedLevel{kNotForced};

}  // namespace

CpuLevel detectedCpuLevel() {
    static const CpuLevel detected = probe();
    return detected;
}

CpuLevel activeCpuLevel() {
    const int forced = g_forcedLevel.load(std::memory_order_relaxed);
    const CpuLevel detected = detectedCpuLevel();
    if (forced == kNotForced || forced > static_cast<int>(detected))
        return detected;
    return static_cast<CpuLevel>(forced);
}

void forceCpuLevel(CpuLevel level) {
    g_forcedLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

std::vector<CpuLevel> availableCpuLevels() {
    std::vector<CpuLevel> levels;
    for (int l = 0; l <= static_cast<int>(detectedCpuLevel()); ++l)
        levels.push_back(static_cast<CpuLevel>(l));
    return levels;
}

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
        case CpuLevel::kPortable:
            return "portable";
        case CpuLevel::kSse41:
            return "sse4.1";
        case CpuLevel::kAvx2:
            return "avx2";
        case CpuLevel::kAvx512Bw:
            return "avx512bw";
        case CpuLevel::kAvx512Vbmi:
            return "avx512vbmi";
    }
    return "unknown";
}

}  // namespace kvarn::simd
