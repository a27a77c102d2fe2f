#include "ipm/simd/bitonal_kernels.h"

#include <bit>
#include <cstring>

#include "ipm/simd/target.h"

namespace kvarn::simd {

namespace {

// ---- threshold and pack ----

// The kernels proper see thresholds 1 ... 255 only, as unsigned bytes: then a gray value 0 never
// gives a set bit, so lanes read as 0 past the end of a line give the 0 bits the last byte needs.
using PackCore = void (*)(const uint8_t* gray, uint8_t* bits, size_t width, uint8_t threshold);

// Every bit of the packed line set, or every bit clear; the low bits of a short last byte 0.
void packConstant(uint8_t* bits, size_t width, bool set) {
    const size_t whole = width / 8;
    std::memset(bits, set ? 0xFF : 0x00, whole);
    if (width % 8 != 0)
        bits[whole] = set ? static_cast<uint8_t>(0xFF00u >> (width % 8)) : uint8_t{0};
}

template <PackCore kCore>
void thresholdPack(const uint8_t* gray, uint8_t* bits, size_t width, int32_t threshold) {
    if (threshold <= 0)
        return packConstant(bits, width, true);
    if (threshold > 255)
        return packConstant(bits, width, false);
    kCore(gray, bits, width, static_cast<uint8_t>(threshold));
}

// Eight pixels a step as one word. Per byte, gray >= t is the top bit of: gray's top bit set and
// t's clear, or both top bits equal and the low seven bits of gray at least those of t (the top
// bit of (gray | 0x80) - (t & 0x7F), which borrows from no other byte). A multiply then gathers
// the eight top bits, pixel k (bit 8k + 7) into bit 63 - k.
void packPortable(const uint8_t* gray, uint8_t* bits, size_t width, uint8_t threshold) {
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

#if KVARN_SIMD_X86

// movemask puts lane j in bit j, the first pixel of a group in the lowest bit of its byte. The
// lanes of each group of eight are reversed first, so that it lands in the top bit.
KVARN_TARGET_SSE41 inline __m128i groupsReversed() {
    return _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
}

KVARN_TARGET_SSE41 void packSse41(const uint8_t* gray, uint8_t* bits, size_t width,
                                  uint8_t threshold) {
    const __m128i order = groupsReversed();
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i v =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + x)), order);
        const __m128i atLeast = _mm_cmpeq_epi8(_mm_max_epu8(v, t), v);
        const auto packed = static_cast<uint16_t>(_mm_movemask_epi8(atLeast));
        std::memcpy(bits + x / 8, &packed, sizeof packed);
    }
    packPortable(gray + x, bits + x / 8, width - x, threshold);
}

KVARN_TARGET_AVX2 void packAvx2(const uint8_t* gray, uint8_t* bits, size_t width,
                                uint8_t threshold) {
    const __m256i order = _mm256_broadcastsi128_si256(groupsReversed());
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i v = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gray + x)), order);
        const __m256i atLeast = _mm256_cmpeq_epi8(_mm256_max_epu8(v, t), v);
        const auto packed = static_cast<uint32_t>(_mm256_movemask_epi8(atLeast));
        std::memcpy(bits + x / 8, &packed, sizeof packed);
    }
    packSse41(gray + x, bits + x / 8, width - x, threshold);
}

KVARN_TARGET_AVX512BW void packAvx512Bw(const uint8_t* gray, uint8_t* bits, size_t width,
                                        uint8_t threshold) {
    const __m512i order = broadcast16(groupsReversed());
    const __m512i t = _mm512_set1_epi8(static_cast<char>(threshold));
    size_t x = 0;
    for (; x + 64 <= width; x += 64) {
        const __m512i v = _mm512_shuffle_epi8(_mm512_loadu_si512(gray + x), order);
        const uint64_t packed = _mm512_cmpge_epu8_mask(v, t);
        std::memcpy(bits + x / 8, &packed, sizeof packed);
    }
    if (x < width) {
        const size_t rest = width - x;
        const __m512i v =
            _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(firstLanes(rest), gray + x), order);
        const uint64_t packed = _mm512_cmpge_epu8_mask(v, t);
        std::memcpy(bits + x / 8, &packed, (rest + 7) / 8);
    }
}

#endif  // KVARN_SIMD_X86

// ---- inversion ----

// Four words a step.
void invertPortable(uint8_t* p, size_t count) {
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

#if KVARN_SIMD_X86

KVARN_TARGET_AVX2 void invertAvx2(uint8_t* p, size_t count) {
    const __m256i ones = _mm256_set1_epi8(-1);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        auto* at = reinterpret_cast<__m256i*>(p + i);
        _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_loadu_si256(at), ones));
    }
    invertPortable(p + i, count - i);
}

KVARN_TARGET_AVX512BW void invertAvx512Bw(uint8_t* p, size_t count) {
    const __m512i ones = _mm512_set1_epi8(-1);
    size_t i = 0;
    for (; i + 64 <= count; i += 64)
        _mm512_storeu_si512(p + i, _mm512_xor_si512(_mm512_loadu_si512(p + i), ones));
    if (i < count) {
        const __mmask64 lanes = firstLanes(count - i);
        const __m512i v = _mm512_maskz_loadu_epi8(lanes, p + i);
        _mm512_mask_storeu_epi8(p + i, lanes, _mm512_xor_si512(v, ones));
    }
}

#endif  // KVARN_SIMD_X86

}  // namespace

ThresholdKernel thresholdKernel(CpuLevel level) {
#if KVARN_SIMD_X86
    switch (level) {
        case CpuLevel::kAvx512Vbmi:
        case CpuLevel::kAvx512Bw:
            return thresholdPack<packAvx512Bw>;
        case CpuLevel::kAvx2:
            return thresholdPack<packAvx2>;
        case CpuLevel::kSse41:
            return thresholdPack<packSse41>;
        case CpuLevel::kPortable:
            break;
    }
#else
    (void)level;
#endif
    return thresholdPack<packPortable>;
}

// SSE2 is part of every x64 processor: the portable loop is already vectorised that wide.
InvertKernel invertKernel(CpuLevel level) {
#if KVARN_SIMD_X86
    if (cpuLevelAtLeast(level, CpuLevel::kAvx512Bw))
        return invertAvx512Bw;
    if (cpuLevelAtLeast(level, CpuLevel::kAvx2))
        return invertAvx2;
#else
    (void)level;
#endif
    return invertPortable;
}

}  // namespace kvarn::simd
