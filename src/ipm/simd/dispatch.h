// Choosing a kernel's Highway target for a CPU level (cpu.h).
//
// How a kernel is added. One source file in src/ipm/simd/ (listed in src/ipm/CMakeLists.txt) is
// compiled once for every Highway target by foreach_target.h; its per-target part defines the
// kernel, and a chooser outside it picks the table entry of the level a filter asked for:
//
//   // src/ipm/simd/foo_kernels.cpp
//   #undef HWY_TARGET_INCLUDE
//   #define HWY_TARGET_INCLUDE "ipm/simd/foo_kernels.cpp"
//   #include <hwy/foreach_target.h>  // re-includes this file once per target
//   #include <hwy/highway.h>
//
//   #include "ipm/simd/dispatch.h"
//
//   #include "ipm/filters/foo.h"  // FooLine chooseFooLine(simd::CpuLevel level = ...);
//
//   KVARN_SIMD_TARGET_BEGIN
//   void FooRow(const uint8_t* in, uint8_t* out, size_t count) { ... hn:: ops ... }
//   KVARN_SIMD_TARGET_END
//
//   #if HWY_ONCE
//   KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::FooLine, kvarn::ipm::chooseFooLine, FooRow)
//   #endif  // HWY_ONCE
//
// A kernel family chosen as one table of function pointers exports a function returning it and
// calls chooseKernel itself (scale_kernels.cpp).
//
// Rules every kernel keeps:
// - One source for every target: the scalar target (EMU128) is the portable level, so the logic
//   a test runs on one machine is the logic every target runs. Target-specific branches
//   (`#if HWY_TARGET == HWY_AVX3_DL`, for VBMI's byte permutes) only where a target gains, giving
//   the same bytes.
// - Exact integer arithmetic only; every target gives the bytes of the reference models.
// - A filter takes its kernels once, in initialize, from their chooser at activeCpuLevel(), never
//   through HWY_DYNAMIC_DISPATCH (which knows nothing of the level a test or the SimdLevel switch
//   set).
// - Tests run the filter at every level (tests/ipm/every_cpu_level.h); benchmarks register each
//   case at every level (bench/ipm/levels.h).
// - No load or store past the caller's bytes: tails with masked stores or a scalar loop.
// - A hand-written form for one target is kept only where it is measured faster than the
//   Highway loop there, included inside that target's namespace (scale_kernels_vbmi-inl.h).
#pragma once

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cstddef>

#include "ipm/simd/cpu.h"

namespace kvarn::simd {

// The entry of a HWY_EXPORT table for the best target compiled here that `level` allows on this
// processor (the scalar target when none does).
template <class Function, size_t kEntries>
Function chooseKernel(Function const (&table)[kEntries], CpuLevel level) {
    if constexpr (kEntries == 1) {
        return table[0];  // a build for one target only
    } else {
        hwy::ChosenTarget chosen;
        chosen.Update(highwayTargets(level));
        return table[chosen.GetIndex()];
    }
}

}  // namespace kvarn::simd

// In a kernel source's HWY_ONCE part, at global scope: exports the per-target `kernel` of
// namespace `ns` (where its HWY_NAMESPACE part defines it) and defines `chooser`, declared in the
// kernel's header with its namespace, as the kernel for a level. A header that gives the level
// a default, `Type chooser(simd::CpuLevel level = simd::activeCpuLevel());`, keeps the callers
// that ask with no argument.
#define KVARN_SIMD_CHOOSER(ns, Type, chooser, kernel)                                \
    namespace ns {                                                                   \
    HWY_EXPORT(kernel);                                                              \
    }                                                                                \
    Type chooser(::kvarn::simd::CpuLevel level) {                                    \
        return ::kvarn::simd::chooseKernel(::ns::HWY_DISPATCH_TABLE(kernel), level); \
    }

// The per-target part of a kernel source opens and closes with these: Highway's attributes and
// kvarn::simd::HWY_NAMESPACE, with `hn` naming Highway's operations of the target.
#define KVARN_SIMD_TARGET_BEGIN            \
    HWY_BEFORE_NAMESPACE();                \
    namespace kvarn::simd::HWY_NAMESPACE { \
    namespace hn = hwy::HWY_NAMESPACE;
#define KVARN_SIMD_TARGET_END \
    }                         \
    HWY_AFTER_NAMESPACE();
