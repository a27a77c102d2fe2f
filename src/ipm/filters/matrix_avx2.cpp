// The AVX2 kernel of the gray matrix filter: eight pixels a step, the same 32-bit sums as the
// portable loop.
#include "ipm/filters/matrix.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kvarn::ipm {

namespace {

__attribute__((target("avx2"))) inline __m256i widen(const BYTE* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

__attribute__((target("avx2"))) void matrixGrayRowAvx2(const BYTE* above, const BYTE* centre,
                                                       const BYTE* below, BYTE* out, DWORD width,
                                                       const int32_t k[9]) {
    __m256i weights[9];
    for (int i = 0; i < 9; ++i)
        weights[i] = _mm256_set1_epi32(k[i]);
    const BYTE* rows[3] = {above, centre, below};
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi32(65535);
    const __m256i firstBytes = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    DWORD x = 1;
    // Eight outputs read up to x + 8: the last full step ends before the last pixel.
    for (; x + 8 < width; x += 8) {
        __m256i sum = zero;
        for (int r = 0; r < 3; ++r) {
            const BYTE* p = rows[r] + x;
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(weights[3 * r], widen(p - 1)));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(weights[3 * r + 1], widen(p)));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(weights[3 * r + 2], widen(p + 1)));
        }
        sum = _mm256_srli_epi32(_mm256_min_epi32(_mm256_max_epi32(sum, zero), top), 8);
        const __m256i words = _mm256_packus_epi32(sum, sum);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const __m256i packed = _mm256_permutevar8x32_epi32(bytes, firstBytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(packed));
    }
    if (x + 1 < width) {
        // The rest through the portable loop, from x - 1 so that it starts on pixel x.
        matrixGrayRowPortable(above + x - 1, centre + x - 1, below + x - 1, out + x - 1,
                              width - x + 1, k);
    }
}

}  // namespace kvarn::ipm

#endif  // __x86_64__
