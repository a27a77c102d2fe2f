// The Highway target that runs each CPU level of cpu.h, and the pick of a kernel from a
// translation unit's HWY_EXPORT table for a level.
//
// Adding a kernel: write it once in a file of src/ipm/simd/ inside
// `namespace kvarn::simd::HWY_NAMESPACE` between HWY_BEFORE_NAMESPACE() and
// HWY_AFTER_NAMESPACE(), with the file itself as HWY_TARGET_INCLUDE and <hwy/foreach_target.h>
// included first, so that it is compiled once for every target; then, in the file's HWY_ONCE
// part, HWY_EXPORT it and hand it out with KVARN_HWY_KERNEL(Name, level), falling back to the
// portable loop at the portable level. Every target must give the portable loop's bytes: the
// filter tests run every level this processor has.
#pragma once

#include <hwy/highway.h>

#include <cstdint>

#include "ipm/simd/cpu.h"

namespace kvarn::simd {

// The Highway targets a level may use. cpu.h names the x86 levels only; other processors run
// their best target (NEON, SVE) at every level but the portable one.
constexpr int64_t hwyTargetsOf(CpuLevel level) {
#if HWY_ARCH_X86
    switch (level) {
        case CpuLevel::kAvx512Vbmi:
            return HWY_AVX3_DL | HWY_AVX3 | HWY_AVX2 | HWY_SSE4;
        case CpuLevel::kAvx512Bw:
            return HWY_AVX3 | HWY_AVX2 | HWY_SSE4;
        case CpuLevel::kAvx2:
            return HWY_AVX2 | HWY_SSE4;
        case CpuLevel::kSse41:
            return HWY_SSE4;
        case CpuLevel::kPortable:
            return 0;
    }
    return 0;
#else
    return level == CpuLevel::kPortable ? 0 : ~int64_t{HWY_SCALAR | HWY_EMU128};
#endif
}

// The entry of `table` (an HWY_EXPORT table; `compiled` the targets it holds) for the best target
// of `level` that this processor runs; null when there is none (the portable loop runs then).
template <class Function>
Function hwyKernelFor(Function const* table, int64_t compiled, CpuLevel level) {
    const int64_t usable = hwyTargetsOf(level) & compiled & hwy::SupportedTargets();
    if (usable == 0)
        return nullptr;
    const int64_t best = usable & -usable;  // a lower bit is a better target
    return table[hwy::Num0BitsBelowLS1Bit_Nonzero64(
        static_cast<uint64_t>(HWY_CHOSEN_TARGET_SHIFT(best)))];
}

}  // namespace kvarn::simd

// The kernel FUNC (HWY_EXPORTed in this translation unit) for `level`, or null; the second form
// only among `targets` (for a kernel that is slower on some target than on a lower one).
#define KVARN_HWY_KERNEL(FUNC, level) \
    ::kvarn::simd::hwyKernelFor(HWY_DISPATCH_TABLE(FUNC), HWY_TARGETS, (level))
#define KVARN_HWY_KERNEL_AMONG(FUNC, level, targets) \
    ::kvarn::simd::hwyKernelFor(HWY_DISPATCH_TABLE(FUNC), HWY_TARGETS&(targets), (level))
