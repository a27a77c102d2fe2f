// Colour matching's pixel loop on Highway, one source for every target: a vector of pixels a
// step split into channels widened to 32 bits, the cells fetched by gathers, the same sums as
// the portable loop. The scalar target leaves every pixel to the portable loop.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/color_match_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"

#include "ipm/filters/color_management.h"

KVARN_SIMD_TARGET_BEGIN

using Words = hn::ScalableTag<int32_t>;
using Word = hn::Vec<Words>;

// The signed byte `kShift` bits from the top of each 32-bit lane.
template <int kShift>
Word signedByte(Word words) {
    return hn::ShiftRight<24>(hn::ShiftLeft<kShift>(words));
}

// value + offset + floor((value mod 8) x slope / 8), cut to 0 ... 255.
Word corrected(Words d, Word value, Word offset, Word slope) {
    const auto step = hn::ShiftRight<3>(hn::Mul(hn::And(value, hn::Set(d, 7)), slope));
    return hn::Min(hn::Max(hn::Add(hn::Add(value, offset), step), hn::Zero(d)), hn::Set(d, 255));
}

DWORD ColorMatchRow(BYTE* p, DWORD pixels, const BYTE* cells) {
    if (HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR)
        return 0;
    const Words d;
    const hn::Rebind<uint8_t, Words> d8;
    const size_t n = hn::Lanes(d);
    // Per cell: offsets red, green, blue and slope red; then slopes green and blue.
    const auto* words = reinterpret_cast<const int32_t*>(cells);
    size_t x = 0;
    for (; x + n <= pixels; x += n, p += 3 * n) {
        hn::Vec<decltype(d8)> r8, g8, b8;
        hn::LoadInterleaved3(d8, p, r8, g8, b8);
        const auto r = hn::PromoteTo(d, r8), g = hn::PromoteTo(d, g8), b = hn::PromoteTo(d, b8);
        const auto cell = hn::Or(
            hn::Or(hn::ShiftLeft<10>(hn::ShiftRight<3>(r)), hn::ShiftLeft<5>(hn::ShiftRight<3>(g))),
            hn::ShiftRight<3>(b));
        const auto index = hn::Add(cell, cell);
        const auto low = hn::GatherIndex(d, words, index);
        const auto high = hn::GatherIndex(d, words + 1, index);
        const auto red = corrected(d, r, signedByte<24>(low), hn::ShiftRight<24>(low));
        const auto green = corrected(d, g, signedByte<16>(low), signedByte<24>(high));
        const auto blue = corrected(d, b, signedByte<8>(low), signedByte<16>(high));
        hn::StoreInterleaved3(hn::DemoteTo(d8, red), hn::DemoteTo(d8, green),
                              hn::DemoteTo(d8, blue), d8, p);
    }
    return static_cast<DWORD>(x);
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::ColorMatchRowKernel,
                   kvarn::ipm::chooseColorMatchRowKernel, ColorMatchRow)
#endif  // HWY_ONCE
