// The bitonal kernels on Highway, one source for every target: gray lines thresholded and
// packed into bits, and bitonal bytes inverted. A vector of gray bytes has the lanes of each
// group of eight reversed (the first pixel of a group goes to the top bit of its byte), is
// compared with the threshold, and its mask stored as bits. The scalar target and scalable
// vectors run the portable loops, which work eight pixels a word.
#ifndef KVARN_BITONAL_PORTABLE
#define KVARN_BITONAL_PORTABLE

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvarn::simd::portable {

// Every bit of the packed line set, or every bit clear; the low bits of a short last byte 0.
inline void packConstant(uint8_t* bits, size_t width, bool set) {
    const size_t whole = width / 8;
    std::memset(bits, set ? 0xFF : 0x00, whole);
    if (width % 8 != 0)
        bits[whole] = set ? static_cast<uint8_t>(0xFF00u >> (width % 8)) : uint8_t{0};
}

// Eight pixels a step as one word. Per byte, gray >= t is the top bit of: gray's top bit set and
// t's clear, or both top bits equal and the low seven bits of gray at least those of t (the top
// bit of (gray | 0x80) - (t & 0x7F), which borrows from no other byte). A multiply then gathers
// the eight top bits, pixel k (bit 8k + 7) into bit 63 - k.
inline void packPortable(const uint8_t* gray, uint8_t* bits, size_t width, uint8_t threshold) {
    static_assert(std::endian::native == std::endian::little, "pixel k is byte k of the word");
    constexpr uint64_t kTop = 0x8080808080808080u;
    constexpr uint64_t kGather = 0x8040201008040201u;
    const uint64_t t = threshold * 0x0101010101010101u;
    const size_t groups = width / 8;
    for (size_t g = 0; g < groups; ++g) {
        uint64_t v;
        std::memcpy(&v, gray + 8 * g, sizeof v);
        const uint64_t lowAtLeast = (v | kTop) - (t & ~kTop);
        const uint64_t atLeast = ((v & ~t) | (~(v ^ t) & lowAtLeast)) & kTop;
        bits[g] = static_cast<uint8_t>(((atLeast >> 7) * kGather) >> 56);
    }
    const size_t rest = width % 8;
    if (rest == 0)
        return;
    unsigned last = 0;
    for (size_t k = 0; k < rest; ++k)
        last |= unsigned{gray[8 * groups + k] >= threshold} << (7 - k);
    bits[groups] = static_cast<uint8_t>(last);
}

// Four words a step.
inline void invertPortable(uint8_t* p, size_t count) {
    size_t i = 0;
    for (; i + 4 * sizeof(uint64_t) <= count; i += 4 * sizeof(uint64_t)) {
        uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        for (uint64_t& word : w)
            word = ~word;
        std::memcpy(p + i, w, sizeof w);
    }
    for (; i < count; ++i)
        p[i] = static_cast<uint8_t>(~p[i]);
}

}  // namespace kvarn::simd::portable
#endif  // KVARN_BITONAL_PORTABLE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/bitonal_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"

#include "ipm/simd/bitonal_kernels.h"

KVARN_SIMD_TARGET_BEGIN

constexpr bool kPortableLoops =
    HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR || HWY_HAVE_SCALABLE;

// Thresholds 1 ... 255 only, as unsigned bytes: then a gray value 0 never gives a set bit.
void pack(const uint8_t* gray, uint8_t* bits, size_t width, uint8_t threshold) {
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    size_t x = 0;
    if (!kPortableLoops) {
        HWY_ALIGN static constexpr uint8_t kGroupsReversed[16] = {7,  6,  5,  4,  3,  2,  1, 0,
                                                                  15, 14, 13, 12, 11, 10, 9, 8};
        const auto order = hn::LoadDup128(d, kGroupsReversed);
        const auto t = hn::Set(d, threshold);
        for (; x + n <= width; x += n) {
            const auto v = hn::TableLookupBytes(hn::LoadU(d, gray + x), order);
            hn::StoreMaskBits(d, hn::Eq(hn::Max(v, t), v), bits + x / 8);
        }
    }
    portable::packPortable(gray + x, bits + x / 8, width - x, threshold);
}

void Threshold(const uint8_t* gray, uint8_t* bits, size_t width, int32_t threshold) {
    if (threshold <= 0)
        return portable::packConstant(bits, width, true);
    if (threshold > 255)
        return portable::packConstant(bits, width, false);
    pack(gray, bits, width, static_cast<uint8_t>(threshold));
}

// At SSE4 the portable loop is already vectorised that wide (SSE2 is part of every x64).
void Invert(uint8_t* p, size_t count) {
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    size_t i = 0;
    if (!kPortableLoops && HWY_TARGET != HWY_SSE4) {
        for (; i + n <= count; i += n)
            hn::StoreU(hn::Not(hn::LoadU(d, p + i)), d, p + i);
    }
    portable::invertPortable(p + i, count - i);
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::simd::ThresholdKernel, kvarn::simd::thresholdKernel,
                   Threshold)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::simd::InvertKernel, kvarn::simd::invertKernel, Invert)
#endif  // HWY_ONCE
