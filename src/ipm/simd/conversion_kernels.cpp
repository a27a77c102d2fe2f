// The colour/gray conversions' pixel loops on Highway, one source for every target. Only bits 8
// to 15 of a weighted sum are kept, and those depend only on the sum modulo 2^16: the products
// and sums are made in 16-bit lanes from the weights modulo 2^16. The scalar target runs the
// portable loops; the tail of a line too.
#ifndef KVARN_CONVERSION_PORTABLE
#define KVARN_CONVERSION_PORTABLE

#include <cstddef>
#include <cstdint>

namespace kvarn::simd::portable {

inline void colorToGray(const uint8_t* in, uint8_t* out, size_t pixels, const uint32_t w[3]) {
    for (size_t x = 0; x < pixels; ++x, in += 3)
        out[x] = static_cast<uint8_t>((w[0] * in[0] + w[1] * in[1] + w[2] * in[2]) >> 8);
}

inline void grayToColor(const uint8_t* in, uint8_t* out, size_t pixels, const uint32_t f[3]) {
    for (size_t x = 0; x < pixels; ++x, out += 3) {
        out[0] = static_cast<uint8_t>(f[0] * in[x] >> 8);
        out[1] = static_cast<uint8_t>(f[1] * in[x] >> 8);
        out[2] = static_cast<uint8_t>(f[2] * in[x] >> 8);
    }
}

}  // namespace kvarn::simd::portable
#endif  // KVARN_CONVERSION_PORTABLE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/conversion_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/filters/conversions.h"

HWY_BEFORE_NAMESPACE();
namespace kvarn::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr bool kPortableLoop = HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR;

using Words = hn::ScalableTag<uint16_t>;
using SignedWords = hn::RebindToSigned<Words>;
using Bytes = hn::Rebind<uint8_t, Words>;  // one byte a 16-bit lane

// Bits 8 to 15 of each lane, as bytes.
hn::Vec<Bytes> middleBytes(hn::Vec<Words> sums) {
    return hn::DemoteTo(Bytes(), hn::BitCast(SignedWords(), hn::ShiftRight<8>(sums)));
}

hn::Vec<Words> weight(uint32_t w) {
    return hn::Set(Words(), static_cast<uint16_t>(w));
}

void ColorToGray(const BYTE* in, BYTE* out, size_t pixels, const uint32_t w[3]) {
    const Words d;
    const Bytes d8;
    const size_t n = hn::Lanes(d);
    size_t x = 0;
    if (!kPortableLoop) {
        for (; x + n <= pixels; x += n) {
            hn::Vec<Bytes> a, b, c;
            hn::LoadInterleaved3(d8, in + 3 * x, a, b, c);
            const auto sum = hn::Add(hn::Add(hn::Mul(hn::PromoteTo(d, a), weight(w[0])),
                                             hn::Mul(hn::PromoteTo(d, b), weight(w[1]))),
                                     hn::Mul(hn::PromoteTo(d, c), weight(w[2])));
            hn::StoreU(middleBytes(sum), d8, out + x);
        }
    }
    portable::colorToGray(in + 3 * x, out + x, pixels - x, w);
}

void GrayToColor(const BYTE* in, BYTE* out, size_t pixels, const uint32_t f[3]) {
    const Words d;
    const Bytes d8;
    const size_t n = hn::Lanes(d);
    size_t x = 0;
    if (!kPortableLoop) {
        for (; x + n <= pixels; x += n) {
            const auto g = hn::PromoteTo(d, hn::LoadU(d8, in + x));
            hn::StoreInterleaved3(middleBytes(hn::Mul(g, weight(f[0]))),
                                  middleBytes(hn::Mul(g, weight(f[1]))),
                                  middleBytes(hn::Mul(g, weight(f[2]))), d8, out + 3 * x);
        }
    }
    portable::grayToColor(in + x, out + 3 * x, pixels - x, f);
}

}  // namespace kvarn::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "ipm/simd/dispatch.h"

namespace kvarn::simd {
HWY_EXPORT(ColorToGray);
HWY_EXPORT(GrayToColor);
}  // namespace kvarn::simd

namespace kvarn::ipm {

WeightedLine chooseColorToGrayLine() {
    return simd::chooseKernel(simd::HWY_DISPATCH_TABLE(ColorToGray), simd::activeCpuLevel());
}

WeightedLine chooseGrayToColorLine() {
    return simd::chooseKernel(simd::HWY_DISPATCH_TABLE(GrayToColor), simd::activeCpuLevel());
}

}  // namespace kvarn::ipm
#endif  // HWY_ONCE
