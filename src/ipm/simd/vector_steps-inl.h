// The walk along a line that the kernels without a tail loop share, compiled for every target:
// a kernel source includes this after <hwy/highway.h>, and foreach_target.h's toggle of
// HWY_TARGET_TOGGLE lets each of its passes define the walk once in that target's namespace.
#if defined(KVARN_IPM_SIMD_VECTOR_STEPS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KVARN_IPM_SIMD_VECTOR_STEPS_INL_H_
#undef KVARN_IPM_SIMD_VECTOR_STEPS_INL_H_
#else
#define KVARN_IPM_SIMD_VECTOR_STEPS_INL_H_
#endif

#include <cstddef>

#include "ipm/simd/dispatch.h"

KVARN_SIMD_TARGET_BEGIN

// `step(i)` for each whole vector of `n` from 0 in `count` (count >= n), then once at count - n
// for what is left: that last step ends on the last element, rewriting a few with the same
// values, so there is no tail loop.
template <class Step>
HWY_INLINE void stepsEndingOnTheLast(size_t count, size_t n, const Step& step) {
    size_t i = 0;
    for (; i + n <= count; i += n)
        step(i);
    if (i < count)
        step(count - n);
}

KVARN_SIMD_TARGET_END

#endif  // KVARN_IPM_SIMD_VECTOR_STEPS_INL_H_
