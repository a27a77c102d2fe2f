// The colour/gray conversions' pixel loops on Highway, one source for every target. Only bits 8
// to 15 of a weighted sum are kept, and those depend only on the sum modulo 2^16: the products
// and sums are made in 16-bit lanes from the weights modulo 2^16. Bitonal to gray spreads each
// byte of bits over the eight lanes of its pixels (a byte shuffle), tests each lane's bit and
// picks one of the two values. The scalar target runs the portable loops; the tail of a line
// too.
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

// Bytes `from` ... `width` - 1 of a bitonal line, 8 at a time from the table of each byte's
// expansion.
inline void bitonalToGray(const uint8_t* bits, uint8_t* out, size_t from, size_t width,
                          const uint8_t (*expanded)[8]) {
    for (size_t x = from; x < width; x += 8) {
        const uint8_t* values = expanded[bits[x / 8]];
        for (size_t k = 0; k < 8 && x + k < width; ++k)
            out[x + k] = values[k];
    }
}

}  // namespace kvarn::simd::portable
#endif  // KVARN_CONVERSION_PORTABLE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/conversion_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"

#include "ipm/filters/conversions.h"

KVARN_SIMD_TARGET_BEGIN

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

// `step(x)` for each whole vector of 16-bit lanes of the `pixels` from 0 (none at the scalar
// target); the first pixel left to the portable loop.
template <class Step>
size_t wholeWordVectors(size_t pixels, const Step& step) {
    const size_t n = hn::Lanes(Words());
    size_t x = 0;
    if (!kPortableLoop) {
        for (; x + n <= pixels; x += n)
            step(x);
    }
    return x;
}

void ColorToGray(const BYTE* in, BYTE* out, size_t pixels, const uint32_t w[3]) {
    const Words d;
    const Bytes d8;
    const size_t x = wholeWordVectors(pixels, [&](size_t at) {
        hn::Vec<Bytes> a, b, c;
        hn::LoadInterleaved3(d8, in + 3 * at, a, b, c);
        const auto sum = hn::Add(hn::Add(hn::Mul(hn::PromoteTo(d, a), weight(w[0])),
                                         hn::Mul(hn::PromoteTo(d, b), weight(w[1]))),
                                 hn::Mul(hn::PromoteTo(d, c), weight(w[2])));
        hn::StoreU(middleBytes(sum), d8, out + at);
    });
    portable::colorToGray(in + 3 * x, out + x, pixels - x, w);
}

void GrayToColor(const BYTE* in, BYTE* out, size_t pixels, const uint32_t f[3]) {
    const Words d;
    const Bytes d8;
    const size_t x = wholeWordVectors(pixels, [&](size_t at) {
        const auto g = hn::PromoteTo(d, hn::LoadU(d8, in + at));
        hn::StoreInterleaved3(middleBytes(hn::Mul(g, weight(f[0]))),
                              middleBytes(hn::Mul(g, weight(f[1]))),
                              middleBytes(hn::Mul(g, weight(f[2]))), d8, out + 3 * at);
    });
    portable::grayToColor(in + x, out + 3 * x, pixels - x, f);
}

void BitonalToGray(const BYTE* bits, BYTE* out, size_t width, const BYTE (*expanded)[8]) {
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    size_t x = 0;
    if (!kPortableLoop && !HWY_HAVE_SCALABLE) {
        // Lane k of a step: bit 7 - k % 8 of the step's byte k / 8 (at most 8 bytes a step, so
        // within the 16 that each block of the vector holds).
        HWY_ALIGN uint8_t byteOf[HWY_MAX_BYTES], bitOf[HWY_MAX_BYTES];
        for (size_t k = 0; k < n; ++k) {
            byteOf[k] = static_cast<uint8_t>(k / 8);
            bitOf[k] = static_cast<uint8_t>(0x80 >> k % 8);
        }
        const auto spread = hn::Load(d, byteOf), bit = hn::Load(d, bitOf);
        const auto clear = hn::Set(d, expanded[0][0]), set = hn::Set(d, expanded[0xFF][0]);
        // 16 bytes of bits read a step: only while they are whole bytes of the line.
        for (; x + n <= width && x / 8 + 16 <= width / 8; x += n) {
            const auto bytes = hn::TableLookupBytes(hn::LoadDup128(d, bits + x / 8), spread);
            hn::StoreU(hn::IfThenElse(hn::TestBit(bytes, bit), set, clear), d, out + x);
        }
    }
    portable::bitonalToGray(bits, out, x, width, expanded);
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::WeightedLine, kvarn::ipm::chooseColorToGrayLine,
                   ColorToGray)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::WeightedLine, kvarn::ipm::chooseGrayToColorLine,
                   GrayToColor)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::BitonalToGrayLine, kvarn::ipm::chooseBitonalToGrayLine,
                   BitonalToGray)
#endif  // HWY_ONCE
