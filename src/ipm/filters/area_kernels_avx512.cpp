// AVX-512 (BW, VL and VBMI) forms of the area scalers' loops.
//
// Along a line, the source samples of a chunk of outputs lie within 128 bytes (64 samples of
// 16 bits), so one two-register byte (word) permute gathers them; the tables of each chunk are
// built once at initialize. Across lines the loops are plain vector sums.
//
// Dividing by 10,000: for 0 <= v <= 2,550,000, floor(v / 10000) = trunc(float(v + 0.5) x
// float(1 / 10000)). v + 0.5 is exact in a float; the two roundings move the product by at most
// 255.5 x 2^-23 < 3.1e-5, less than the 0.5 / 10000 = 5e-5 that keeps it on the right side of
// every integer (a test checks every v).
#include "ipm/filters/area_kernels.h"

#include <algorithm>
#include <cstring>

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

constexpr uint32_t kRowWindow = 128;       // bytes a row chunk may span
constexpr uint32_t kSampleWindow = 64;     // 16-bit samples a sample chunk may span
constexpr size_t kRowChunkTable = 256;     // pair indices, pair weights, third indices, weights
constexpr size_t kSampleChunkTable = 128;  // 32 word indices, 32 word weights
constexpr size_t kChunkWords = 4;

struct Tap {
    uint32_t offset;
    uint8_t weight;
};

// The taps of output i that carry weight (at least one: the weights sum to 100).
int usedTaps(const TapPlan& plan, uint32_t i, Tap (&taps)[3]) {
    int n = 0;
    for (size_t k = 0; k < 3; ++k) {
        const uint8_t w = plan.weights[size_t{i} * 3 + k];
        if (w != 0)
            taps[n++] = {plan.offsets[size_t{i} * 3 + k], w};
    }
    return n;
}

// First sample and span of the used taps of outputs [first, last).
bool chunkSpan(const TapPlan& plan, uint32_t first, uint32_t last, uint32_t window,
               uint32_t& start) {
    uint32_t low = UINT32_MAX, high = 0;
    for (uint32_t i = first; i < last; ++i) {
        Tap taps[3];
        const int n = usedTaps(plan, i, taps);
        for (int k = 0; k < n; ++k) {
            low = std::min(low, taps[k].offset);
            high = std::max(high, taps[k].offset);
        }
    }
    start = low;
    return high - low < window;
}

bool chunksFit(const TapPlan& plan, uint32_t chunk, uint32_t window) {
    for (uint32_t first = 0; first < plan.samples; first += chunk) {
        uint32_t start = 0;
        if (!chunkSpan(plan, first, std::min(first + chunk, plan.samples), window, start))
            return false;
    }
    return true;
}

bool allocateChunks(TapPlan& plan, uint32_t chunk, size_t tableBytes) {
    plan.vectorChunk = chunk;
    plan.vectorChunks = (plan.samples + chunk - 1) / chunk;
    return plan.vectorTables.allocate(plan.vectorChunks * tableBytes) &&
           plan.vectorStarts.allocate(size_t{plan.vectorChunks} * kChunkWords);
}

// The first n bits set.
uint64_t firstBits(uint64_t n) {
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// A chunk's words: first source sample; the load masks of its two source registers (`lane`
// samples each, `readable` samples in all); the store mask of its outputs, and the second pair
// of taps as bit 32.
void setChunk(uint64_t* words, uint32_t start, uint32_t readable, uint32_t lane, uint32_t outputs,
              bool thirdTap) {
    words[0] = start;
    words[1] = firstBits(std::min(readable, lane));
    words[2] = readable > lane ? firstBits(readable - lane) : 0;
    words[3] = firstBits(outputs) | (thirdTap ? uint64_t{1} << 32 : 0);
}

bool prepareRows(TapPlan& plan) {
    for (uint32_t chunk : {32u, 16u, 8u}) {
        if (!chunksFit(plan, chunk, kRowWindow))
            continue;
        if (!allocateChunks(plan, chunk, kRowChunkTable))
            return false;
        for (uint32_t c = 0; c < plan.vectorChunks; ++c) {
            const uint32_t first = c * chunk, last = std::min(first + chunk, plan.samples);
            uint32_t start = 0;
            chunkSpan(plan, first, last, kRowWindow, start);
            BYTE* table = plan.vectorTables.data() + c * kRowChunkTable;
            BYTE* pairIndex = table;
            BYTE* pairWeight = table + 64;
            BYTE* thirdIndex = table + 128;
            BYTE* thirdWeight = table + 192;
            bool third = false;
            for (uint32_t i = first; i < last; ++i) {
                Tap taps[3];
                const int n = usedTaps(plan, i, taps);
                const size_t at = 2 * size_t{i - first};
                pairIndex[at] = static_cast<BYTE>(taps[0].offset - start);
                pairWeight[at] = taps[0].weight;
                pairIndex[at + 1] = static_cast<BYTE>(taps[n > 1 ? 1 : 0].offset - start);
                pairWeight[at + 1] = n > 1 ? taps[1].weight : 0;
                if (n == 3) {
                    thirdIndex[at] = static_cast<BYTE>(taps[2].offset - start);
                    thirdWeight[at] = taps[2].weight;
                    third = true;
                }
            }
            setChunk(plan.vectorStarts.data() + size_t{c} * kChunkWords, start,
                     std::min(kRowWindow, plan.sourceSamples - start), 64, last - first, third);
        }
        return true;
    }
    return true;  // taps too far apart: the portable loop serves this plan
}

bool prepareSamples(TapPlan& plan) {
    for (uint32_t i = 0; i < plan.samples; ++i) {
        Tap taps[3];
        if (usedTaps(plan, i, taps) > 2)
            return true;  // the portable loop serves three-tap sample plans
    }
    for (uint32_t chunk : {16u, 8u}) {
        if (!chunksFit(plan, chunk, kSampleWindow))
            continue;
        if (!allocateChunks(plan, chunk, kSampleChunkTable))
            return false;
        for (uint32_t c = 0; c < plan.vectorChunks; ++c) {
            const uint32_t first = c * chunk, last = std::min(first + chunk, plan.samples);
            uint32_t start = 0;
            chunkSpan(plan, first, last, kSampleWindow, start);
            auto* index =
                reinterpret_cast<uint16_t*>(plan.vectorTables.data() + c * kSampleChunkTable);
            int16_t* weight = reinterpret_cast<int16_t*>(index + 32);
            for (uint32_t i = first; i < last; ++i) {
                Tap taps[3];
                const int n = usedTaps(plan, i, taps);
                const size_t at = 2 * size_t{i - first};
                index[at] = static_cast<uint16_t>(taps[0].offset - start);
                weight[at] = taps[0].weight;
                index[at + 1] = static_cast<uint16_t>(taps[n > 1 ? 1 : 0].offset - start);
                weight[at + 1] = n > 1 ? taps[1].weight : 0;
            }
            setChunk(plan.vectorStarts.data() + size_t{c} * kChunkWords, start,
                     std::min(kSampleWindow, plan.sourceSamples - start), 32, last - first, false);
        }
        return true;
    }
    return true;
}

#if defined(__x86_64__)

// floor(v / 10000) for 0 <= v <= 2,550,000 (see the top of the file).
KVARN_VBMI inline __m512i divideBy10000(__m512i v) {
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 reciprocal = _mm512_set1_ps(1.0f / 10000.0f);
    return _mm512_cvttps_epi32(
        _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(v), half), reciprocal));
}

KVARN_VBMI void filterRowVbmi(const TapPlan& plan, const BYTE* row, uint16_t* out) {
    if (plan.vectorChunks == 0) {
        area_portable::filterRow(plan, row, out);
        return;
    }
    const BYTE* table = plan.vectorTables.data();
    const uint64_t* meta = plan.vectorStarts.data();
    const uint64_t* const end = meta + size_t{plan.vectorChunks} * kChunkWords;
    const size_t step = plan.vectorChunk;
    for (; meta != end; meta += kChunkWords, table += kRowChunkTable, out += step) {
        const BYTE* from = row + meta[0];
        const __m512i lo = _mm512_maskz_loadu_epi8(meta[1], from);
        const __m512i hi = _mm512_maskz_loadu_epi8(meta[2], from + 64);
        const __m512i pairs = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(table), hi);
        __m512i sum = _mm512_maddubs_epi16(pairs, _mm512_loadu_si512(table + 64));
        if (meta[3] >> 32) {
            const __m512i third = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(table + 128), hi);
            sum =
                _mm512_add_epi16(sum, _mm512_maddubs_epi16(third, _mm512_loadu_si512(table + 192)));
        }
        _mm512_mask_storeu_epi16(out, static_cast<__mmask32>(meta[3]), sum);
    }
}

KVARN_VBMI void filterSamplesVbmi(const TapPlan& plan, const uint16_t* samples, BYTE* out) {
    if (plan.vectorChunks == 0) {
        area_portable::filterSamples(plan, samples, out);
        return;
    }
    const BYTE* table = plan.vectorTables.data();
    const uint64_t* meta = plan.vectorStarts.data();
    const uint64_t* const end = meta + size_t{plan.vectorChunks} * kChunkWords;
    const size_t step = plan.vectorChunk;
    for (; meta != end; meta += kChunkWords, table += kSampleChunkTable, out += step) {
        const uint16_t* from = samples + meta[0];
        const __m512i lo = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(meta[1]), from);
        const __m512i hi = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(meta[2]), from + 32);
        const __m512i pairs = _mm512_permutex2var_epi16(lo, _mm512_loadu_si512(table), hi);
        const __m512i sums = _mm512_madd_epi16(pairs, _mm512_loadu_si512(table + 64));
        _mm_mask_storeu_epi8(out, static_cast<__mmask16>(meta[3]),
                             _mm512_cvtusepi32_epi8(divideBy10000(sums)));
    }
}

// 32 sums of two (or three) weighted rows, divided by 10,000, as 32 bytes.
template <bool kThree>
KVARN_VBMI inline __m256i combine32(__m512i a, __m512i b, __m512i c, __m512i w01, __m512i w2) {
    __m512i low = _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), w01);
    __m512i high = _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), w01);
    if constexpr (kThree) {
        const __m512i zero = _mm512_setzero_si512();
        low = _mm512_add_epi32(low, _mm512_madd_epi16(_mm512_unpacklo_epi16(c, zero), w2));
        high = _mm512_add_epi32(high, _mm512_madd_epi16(_mm512_unpackhi_epi16(c, zero), w2));
    }
    // The unpacks and the pack work within 128-bit lanes, so the pack restores the order.
    const __m512i words = _mm512_packus_epi32(divideBy10000(low), divideBy10000(high));
    return _mm512_cvtusepi16_epi8(words);
}

template <bool kThree>
KVARN_VBMI void combine(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, int32_t w0,
                        int32_t w1, int32_t w2, size_t count, BYTE* out) {
    const __m512i w01 = _mm512_set1_epi32(
        static_cast<int32_t>(static_cast<uint32_t>(w0 & 0xFFFF) | static_cast<uint32_t>(w1) << 16));
    const __m512i weight2 = _mm512_set1_epi32(w2 & 0xFFFF);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m512i c = kThree ? _mm512_loadu_si512(r2 + i) : _mm512_setzero_si512();
        const __m256i bytes = combine32<kThree>(_mm512_loadu_si512(r0 + i),
                                                _mm512_loadu_si512(r1 + i), c, w01, weight2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    if (i < count) {
        const __mmask32 m = static_cast<__mmask32>(firstBits(count - i));
        const __m512i c = kThree ? _mm512_maskz_loadu_epi16(m, r2 + i) : _mm512_setzero_si512();
        const __m256i bytes =
            combine32<kThree>(_mm512_maskz_loadu_epi16(m, r0 + i),
                              _mm512_maskz_loadu_epi16(m, r1 + i), c, w01, weight2);
        _mm256_mask_storeu_epi8(out + i, m, bytes);
    }
}

// Rows of weight 0 are left out.
KVARN_VBMI void combineRowsVbmi(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2,
                                const int32_t (&w)[3], size_t count, BYTE* out) {
    if (w[2] == 0) {
        combine<false>(r0, r1, nullptr, w[0], w[1], 0, count, out);
    } else if (w[0] == 0) {
        combine<false>(r1, r2, nullptr, w[1], w[2], 0, count, out);
    } else {
        combine<true>(r0, r1, r2, w[0], w[1], w[2], count, out);
    }
}

KVARN_VBMI inline __m512i blend32(const BYTE* r0, const BYTE* r1, const BYTE* r2, __mmask32 m,
                                  __m512i w0, __m512i w1, __m512i w2) {
    const __m512i a = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, r0));
    const __m512i b = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, r1));
    const __m512i c = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, r2));
    return _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(a, w0), _mm512_mullo_epi16(b, w1)),
                            _mm512_mullo_epi16(c, w2));
}

KVARN_VBMI void blendRowsVbmi(const BYTE* r0, const BYTE* r1, const BYTE* r2, const int32_t (&w)[3],
                              size_t count, uint16_t* out) {
    const __m512i w0 = _mm512_set1_epi16(static_cast<int16_t>(w[0]));
    const __m512i w1 = _mm512_set1_epi16(static_cast<int16_t>(w[1]));
    const __m512i w2 = _mm512_set1_epi16(static_cast<int16_t>(w[2]));
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        _mm512_storeu_si512(out + i, blend32(r0 + i, r1 + i, r2 + i, ~__mmask32{0}, w0, w1, w2));
    }
    if (i < count) {
        const __mmask32 m = static_cast<__mmask32>(firstBits(count - i));
        _mm512_mask_storeu_epi16(out + i, m, blend32(r0 + i, r1 + i, r2 + i, m, w0, w1, w2));
    }
}

#endif

}  // namespace

namespace area_avx512 {

AreaKernels kernels() {
#if defined(__x86_64__)
    return {filterRowVbmi,     combineRowsVbmi, blendRowsVbmi,
            filterSamplesVbmi, prepareRows,     prepareSamples};
#else
    return {area_portable::filterRow,     area_portable::combineRows, area_portable::blendRows,
            area_portable::filterSamples, area_portable::prepare,     area_portable::prepare};
#endif
}

}  // namespace area_avx512

}  // namespace kvarn::ipm
