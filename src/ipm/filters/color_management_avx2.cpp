// The AVX2 kernel of colour matching: eight pixels a step, the cells fetched by gathers, the same
// sums as the portable loop.
#include "ipm/filters/color_management.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kvarn::ipm {

namespace {

// The signed byte at `shift` bits from the top of each 32-bit lane, extended.
template <int kShift>
__attribute__((target("avx2"))) inline __m256i signedByte(__m256i words) {
    return _mm256_srai_epi32(_mm256_slli_epi32(words, kShift), 24);
}

// value + offset + floor((value mod 8) x slope / 8), cut to 0 ... 255.
__attribute__((target("avx2"))) inline __m256i corrected(__m256i value, __m256i offset,
                                                         __m256i slope) {
    const __m256i fraction = _mm256_and_si256(value, _mm256_set1_epi32(7));
    // The 16-bit halves multiply: the upper half of each lane is 0, so the sum is the product.
    const __m256i step = _mm256_srai_epi32(_mm256_madd_epi16(fraction, slope), 3);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(value, offset), step);
    return _mm256_min_epi32(_mm256_max_epi32(sum, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

}  // namespace

// A step reads 4 bytes past its 8 pixels (and writes them back as they were), so it runs only
// while 10 pixels are left.
__attribute__((target("avx2"))) DWORD colorMatchRowAvx2(BYTE* p, DWORD pixels, const BYTE* cells) {
    const __m256i toLanes = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                             0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i toBytes =
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                         8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const auto* words = reinterpret_cast<const int*>(cells);
    DWORD x = 0;
    for (; x + 10 <= pixels; x += 8, p += 24) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m256i rgb = _mm256_shuffle_epi8(_mm256_set_m128i(second, first), toLanes);
        const __m256i r = _mm256_and_si256(rgb, byteMask);
        const __m256i g = _mm256_and_si256(_mm256_srli_epi32(rgb, 8), byteMask);
        const __m256i b = _mm256_srli_epi32(rgb, 16);
        const __m256i cell =
            _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(r, 3), 10),
                                            _mm256_slli_epi32(_mm256_srli_epi32(g, 3), 5)),
                            _mm256_srli_epi32(b, 3));
        // Per cell: offsets red, green, blue and slope red; then slopes green and blue.
        const __m256i low = _mm256_i32gather_epi32(words, cell, 8);
        const __m256i high = _mm256_i32gather_epi32(words + 1, cell, 8);
        const __m256i red = corrected(r, signedByte<24>(low), _mm256_srai_epi32(low, 24));
        const __m256i green = corrected(g, signedByte<16>(low), signedByte<24>(high));
        const __m256i blue = corrected(b, signedByte<8>(low), signedByte<16>(high));
        const __m256i packed = _mm256_shuffle_epi8(
            _mm256_or_si256(
                red, _mm256_or_si256(_mm256_slli_epi32(green, 8), _mm256_slli_epi32(blue, 16))),
            toBytes);
        // The first half's last 4 bytes are rewritten by the second half, whose last 4 bytes are
        // the ones read past the step.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 12),
                         _mm_blend_epi32(_mm256_extracti128_si256(packed, 1), second, 0b1000));
    }
    return x;
}

}  // namespace kvarn::ipm

#endif  // __x86_64__
