// AVX-512 (BW, VL and VBMI) forms of the linear scaler's loops.
//
// Both loops divide n = wa x a + wb x b (a, b bytes) by D = wa + wb. For D <= 16384,
// floor(n / D) = trunc(float(n + 0.5) x float(1 / D)): n + 0.5 < 2^23 is exact in a float, the
// two roundings move the product by at most 255.5 x 2^-23 < 3.05e-5, and 0.5 / D >= 3.05e-5
// keeps it on the right side of every integer (a test checks every n for a range of D). Larger
// divisors take the portable loop.
#include <algorithm>

#include "ipm/filters/linear.h"

#if defined(__x86_64__)
// GCC 12 warns of the undefined pass-through values inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define KVARN_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#endif

namespace kvarn::ipm {

namespace {

constexpr uint32_t kLargestDivisor = 16384;
constexpr uint32_t kWindow = 128;    // bytes a chunk of outputs may span
constexpr size_t kChunkTable = 128;  // 32 pair indices (of 64), 32 16-bit weights

bool chunkStart(const LinearPlan& plan, uint32_t first, uint32_t last, uint32_t& start) {
    uint32_t low = UINT32_MAX, high = 0;
    for (uint32_t i = first; i < last; ++i) {
        low = std::min({low, plan.first[i], plan.second[i]});
        high = std::max({high, plan.first[i], plan.second[i]});
    }
    start = low;
    return high - low < kWindow;
}

bool prepare(LinearPlan& plan) {
    if (plan.divisor == 0 || plan.divisor > kLargestDivisor)
        return true;  // the portable loop serves this plan
    for (uint32_t chunk : {16u, 8u}) {
        bool fits = true;
        for (uint32_t first = 0; first < plan.samples && fits; first += chunk) {
            uint32_t start = 0;
            fits = chunkStart(plan, first, std::min(first + chunk, plan.samples), start);
        }
        if (!fits)
            continue;
        plan.vectorChunk = chunk;
        plan.vectorChunks = (plan.samples + chunk - 1) / chunk;
        if (!plan.vectorTables.allocate(plan.vectorChunks * kChunkTable) ||
            !plan.vectorStarts.allocate(size_t{plan.vectorChunks} * 4))
            return false;
        for (uint32_t c = 0; c < plan.vectorChunks; ++c) {
            const uint32_t first = c * chunk, last = std::min(first + chunk, plan.samples);
            uint32_t start = 0;
            chunkStart(plan, first, last, start);
            BYTE* index = plan.vectorTables.data() + c * kChunkTable;
            auto* weight = reinterpret_cast<int16_t*>(index + 64);
            for (uint32_t i = first; i < last; ++i) {
                const size_t at = 2 * size_t{i - first};
                index[at] = static_cast<BYTE>(plan.first[i] - start);
                index[at + 1] = static_cast<BYTE>(plan.second[i] - start);
                weight[at] = static_cast<int16_t>(plan.divisor - plan.weight[i]);
                weight[at + 1] = static_cast<int16_t>(plan.weight[i]);
            }
            uint32_t* meta = plan.vectorStarts.data() + size_t{c} * 4;
            meta[0] = start;
            meta[1] = std::min(kWindow, plan.sourceSamples - start);
            meta[3] = last - first;
        }
        return true;
    }
    plan.vectorChunks = 0;
    return true;
}

#if defined(__x86_64__)

KVARN_VBMI inline __mmask64 firstBytes(uint32_t n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// floor(n / D) for the n and D above, `reciprocal` = float(1 / D).
KVARN_VBMI inline __m512i divide(__m512i n, __m512 reciprocal) {
    return _mm512_cvttps_epi32(
        _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(n), _mm512_set1_ps(0.5f)), reciprocal));
}

KVARN_VBMI void scaleSamplesVbmi(const LinearPlan& plan, const BYTE* src, BYTE* out) {
    if (plan.vectorChunks == 0) {
        linear_portable::scaleSamples(plan, src, out);
        return;
    }
    const __m512 reciprocal = _mm512_set1_ps(1.0f / static_cast<float>(plan.divisor));
    const BYTE* table = plan.vectorTables.data();
    const uint32_t* meta = plan.vectorStarts.data();
    for (uint32_t c = 0; c < plan.vectorChunks; ++c, table += kChunkTable, meta += 4) {
        const BYTE* from = src + meta[0];
        const uint32_t readable = meta[1];
        const __m512i lo = _mm512_maskz_loadu_epi8(firstBytes(readable), from);
        const __m512i hi = readable > 64
                               ? _mm512_maskz_loadu_epi8(firstBytes(readable - 64), from + 64)
                               : _mm512_setzero_si512();
        const __m512i pairs = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(table), hi);
        const __m512i words = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(pairs));
        const __m512i sums = _mm512_madd_epi16(words, _mm512_loadu_si512(table + 64));
        const __mmask16 keep = static_cast<__mmask16>((1u << meta[3]) - 1);
        _mm_mask_storeu_epi8(out + size_t{c} * plan.vectorChunk, keep,
                             _mm512_cvtusepi32_epi8(divide(sums, reciprocal)));
    }
}

// 32 blended bytes.
KVARN_VBMI inline __m256i blend32(__m256i previous, __m256i current, __m512i weights,
                                  __m512 reciprocal) {
    const __m512i c = _mm512_cvtepu8_epi16(current);
    const __m512i p = _mm512_cvtepu8_epi16(previous);
    const __m512i low = divide(_mm512_madd_epi16(_mm512_unpacklo_epi16(c, p), weights), reciprocal);
    const __m512i high =
        divide(_mm512_madd_epi16(_mm512_unpackhi_epi16(c, p), weights), reciprocal);
    // The unpacks and the pack work within 128-bit lanes, so the pack restores the order.
    return _mm512_cvtusepi16_epi8(_mm512_packus_epi32(low, high));
}

KVARN_VBMI void blendLinesVbmi(const BYTE* previous, const BYTE* current, BYTE* out, size_t count,
                               uint32_t wc, uint32_t wp) {
    const uint64_t total = uint64_t{wc} + wp;
    if (total == 0 || total > kLargestDivisor) {
        linear_portable::blendLines(previous, current, out, count, wc, wp);
        return;
    }
    const __m512i weights = _mm512_set1_epi32(static_cast<int32_t>(wc | wp << 16));
    const __m512 reciprocal = _mm512_set1_ps(1.0f / static_cast<float>(total));
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(current + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            blend32(p, c, weights, reciprocal));
    }
    if (i < count) {
        const auto left = static_cast<uint32_t>(count - i);
        const __mmask32 m = left >= 32 ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
        const __m256i p = _mm256_maskz_loadu_epi8(m, previous + i);
        const __m256i c = _mm256_maskz_loadu_epi8(m, current + i);
        _mm256_mask_storeu_epi8(out + i, m, blend32(p, c, weights, reciprocal));
    }
}

#endif

}  // namespace

namespace linear_avx512 {

LinearKernels kernels() {
#if defined(__x86_64__)
    return {scaleSamplesVbmi, blendLinesVbmi, prepare};
#else
    return {linear_portable::scaleSamples, linear_portable::blendLines, linear_portable::prepare};
#endif
}

}  // namespace linear_avx512

}  // namespace kvarn::ipm
