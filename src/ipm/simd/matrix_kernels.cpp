// The gray matrix filter's row loop on Highway, one source for every target: a vector of 32-bit
// sums a step, each of the nine products of the portable loop, the same clamp and shift. The
// scalar target runs the portable loop.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/matrix_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"

#include <algorithm>

#include "ipm/filters/matrix.h"

KVARN_SIMD_TARGET_BEGIN

constexpr bool kPortableLoop = HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR;

#if HWY_TARGET == HWY_AVX2
// AVX2 keeps its own form of the same sums: 2.6 ms a letter page where the Highway loop below
// takes 3.4 ms.
inline __m256i widen(const BYTE* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

size_t matrixGrayStepsAvx2(const BYTE* const (&rows)[3], BYTE* out, size_t width,
                           const int32_t k[9]) {
    __m256i weights[9];
    for (int i = 0; i < 9; ++i)
        weights[i] = _mm256_set1_epi32(k[i]);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi32(65535);
    const __m256i firstBytes = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    size_t x = 1;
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
    return x;
}
#endif

void MatrixGrayRow(const BYTE* above, const BYTE* centre, const BYTE* below, BYTE* out, DWORD width,
                   const int32_t k[9]) {
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<uint8_t, decltype(d32)> d8;
    const size_t n = hn::Lanes(d32);
    size_t x = 1;
#if HWY_TARGET == HWY_AVX2
    const BYTE* const rows[3] = {above, centre, below};
    x = matrixGrayStepsAvx2(rows, out, width, k);
    (void)n;
    (void)d8;
#else
    if (!kPortableLoop) {
        const BYTE* rows[3] = {above, centre, below};
        // A copy the stores cannot alias, so that the weights stay in registers.
        int32_t w[9];
        std::copy_n(k, 9, w);
        const auto zero = hn::Zero(d32);
        const auto top = hn::Set(d32, 65535);
        // A step reads up to x + n: the last full step ends before the last pixel.
        for (; x + n < width; x += n) {
            auto sum = zero;
            for (int r = 0; r < 3; ++r) {
                for (int j = 0; j < 3; ++j) {
                    const auto v = hn::PromoteTo(d32, hn::LoadU(d8, rows[r] + x + j - 1));
                    sum = hn::Add(sum, hn::Mul(hn::Set(d32, w[3 * r + j]), v));
                }
            }
            const auto clamped = hn::ShiftRight<8>(hn::Min(hn::Max(sum, zero), top));
            hn::StoreU(hn::DemoteTo(d8, clamped), d8, out + x);
        }
    }
#endif
    if (x + 1 < width) {
        // The rest through the portable loop, from x - 1 so that it starts on pixel x.
        ipm::matrixGrayRowPortable(above + x - 1, centre + x - 1, below + x - 1, out + x - 1,
                                   static_cast<DWORD>(width - x + 1), k);
    }
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::MatrixGrayRowKernel,
                   kvarn::ipm::chooseMatrixGrayRowKernel, MatrixGrayRow)
#endif  // HWY_ONCE
