// Bit scale's blend of two scaled lines on Highway, one source for every target: each output
// byte (previous x toPrevious + current x toCurrent) / 100 in 32-bit lanes, the division as
// (x x 5243) >> 19, which is exact for every x up to 255 x 100. The scalar target runs the
// portable loop; the tail of a line too.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/bit_scale_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"

#include "ipm/filters/bit_scale.h"

KVARN_SIMD_TARGET_BEGIN

void BlendLines(const BYTE* previous, const BYTE* current, BYTE* out, size_t count,
                uint32_t toPrevious, uint32_t toCurrent) {
    const hn::ScalableTag<int32_t> d;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const size_t n = hn::Lanes(d);
    size_t i = 0;
    if (HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR) {
        const auto a = hn::Set(d, static_cast<int32_t>(toPrevious));
        const auto b = hn::Set(d, static_cast<int32_t>(toCurrent));
        const auto reciprocal = hn::Set(d, 5243);
        for (; i + n <= count; i += n) {
            const auto sum = hn::Add(hn::Mul(hn::PromoteTo(d, hn::LoadU(d8, previous + i)), a),
                                     hn::Mul(hn::PromoteTo(d, hn::LoadU(d8, current + i)), b));
            hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<19>(hn::Mul(sum, reciprocal))), d8, out + i);
        }
    }
    ipm::blendLinesPortable(previous + i, current + i, out + i, count - i, toPrevious, toCurrent);
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::BlendLines, kvarn::ipm::chooseBlendLines, BlendLines)
#endif  // HWY_ONCE
