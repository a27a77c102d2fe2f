// Hand-written AVX-512 VBMI forms of the scalers' loops, for the AVX3_DL target only: measured
// about twice as fast there as the loops of the other targets (two-register byte permutes gather
// a chunk of outputs from 128 bytes at once). Included by scale_kernels.cpp inside that target's
// namespace; the plans they cannot serve take that target's own loops, with the same bytes.
//
// Along a line, the source samples of a chunk of outputs lie within 128 bytes (64 samples of
// 16 bits), so one two-register byte (word) permute gathers them; the tables of each chunk are
// built once at initialize. Across lines the loops are plain vector sums.

#define KVARN_VBMI

constexpr uint32_t kRowWindow = 128;    // bytes a row chunk may span
constexpr size_t kRowChunkTable = 256;  // pair indices, pair weights, third indices, weights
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

bool prepareRowsVbmi(TapPlan& plan) {
    if (!prepareTapPlan(plan))
        return false;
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

// floor(v / 10000) for 0 <= v <= 2,550,000 (see the top of the file).
KVARN_VBMI inline __m512i divideBy10000(__m512i v) {
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 reciprocal = _mm512_set1_ps(1.0f / 10000.0f);
    return _mm512_cvttps_epi32(
        _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(v), half), reciprocal));
}

// Paired plans go to the Highway loop, measured faster here than the permutes.
KVARN_VBMI void filterRowVbmi(const TapPlan& plan, const BYTE* row, uint16_t* out) {
    if (plan.vectorChunks == 0 || (kLittleEndian && plan.paired)) {
        filterRow(plan, row, out);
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
KVARN_VBMI void combineVbmi(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, int32_t w0,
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
        combineVbmi<false>(r0, r1, nullptr, w[0], w[1], 0, count, out);
    } else if (w[0] == 0) {
        combineVbmi<false>(r1, r2, nullptr, w[1], w[2], 0, count, out);
    } else {
        combineVbmi<true>(r0, r1, r2, w[0], w[1], w[2], count, out);
    }
}

constexpr uint32_t kWindow = 128;    // bytes a chunk of outputs may span
constexpr size_t kChunkTable = 128;  // 32 pair indices (of 64), 32 16-bit weights

bool linearChunkStart(const LinearPlan& plan, uint32_t first, uint32_t last, uint32_t& start) {
    uint32_t low = UINT32_MAX, high = 0;
    for (uint32_t i = first; i < last; ++i) {
        low = std::min({low, plan.first[i], plan.second[i]});
        high = std::max({high, plan.first[i], plan.second[i]});
    }
    start = low;
    return high - low < kWindow;
}

bool prepareLinearVbmi(LinearPlan& plan) {
    if (!prepareLinearPlan(plan))
        return false;
    plan.vectorChunks = 0;
    if (plan.divisor == 0 || plan.divisor > kLargestDivisor)
        return true;  // the vector loop of the other targets serves this plan
    for (uint32_t chunk : {16u, 8u}) {
        bool fits = true;
        for (uint32_t first = 0; first < plan.samples && fits; first += chunk) {
            uint32_t start = 0;
            fits = linearChunkStart(plan, first, std::min(first + chunk, plan.samples), start);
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
            linearChunkStart(plan, first, last, start);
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

KVARN_VBMI inline __mmask64 firstBytesVbmi(uint32_t n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// floor(n / D) for the n and D above, `reciprocal` = float(1 / D).
KVARN_VBMI inline __m512i divideVbmi(__m512i n, __m512 reciprocal) {
    return _mm512_cvttps_epi32(
        _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(n), _mm512_set1_ps(0.5f)), reciprocal));
}

KVARN_VBMI void scaleSamplesVbmi(const LinearPlan& plan, const BYTE* src, BYTE* out) {
    if (plan.vectorChunks == 0) {
        scaleSamples(plan, src, out);
        return;
    }
    const __m512 reciprocal = _mm512_set1_ps(1.0f / static_cast<float>(plan.divisor));
    const BYTE* table = plan.vectorTables.data();
    const uint32_t* meta = plan.vectorStarts.data();
    for (uint32_t c = 0; c < plan.vectorChunks; ++c, table += kChunkTable, meta += 4) {
        const BYTE* from = src + meta[0];
        const uint32_t readable = meta[1];
        const __m512i lo = _mm512_maskz_loadu_epi8(firstBytesVbmi(readable), from);
        const __m512i hi = readable > 64
                               ? _mm512_maskz_loadu_epi8(firstBytesVbmi(readable - 64), from + 64)
                               : _mm512_setzero_si512();
        const __m512i pairs = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(table), hi);
        const __m512i words = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(pairs));
        const __m512i sums = _mm512_madd_epi16(words, _mm512_loadu_si512(table + 64));
        const __mmask16 keep = static_cast<__mmask16>((1u << meta[3]) - 1);
        _mm_mask_storeu_epi8(out + size_t{c} * plan.vectorChunk, keep,
                             _mm512_cvtusepi32_epi8(divideVbmi(sums, reciprocal)));
    }
}

// 32 blended bytes.
KVARN_VBMI inline __m256i blendLines32(__m256i previous, __m256i current, __m512i weights,
                                       __m512 reciprocal) {
    const __m512i c = _mm512_cvtepu8_epi16(current);
    const __m512i p = _mm512_cvtepu8_epi16(previous);
    const __m512i low =
        divideVbmi(_mm512_madd_epi16(_mm512_unpacklo_epi16(c, p), weights), reciprocal);
    const __m512i high =
        divideVbmi(_mm512_madd_epi16(_mm512_unpackhi_epi16(c, p), weights), reciprocal);
    // The unpacks and the pack work within 128-bit lanes, so the pack restores the order.
    return _mm512_cvtusepi16_epi8(_mm512_packus_epi32(low, high));
}

KVARN_VBMI void blendLinesVbmi(const BYTE* previous, const BYTE* current, BYTE* out, size_t count,
                               uint32_t wc, uint32_t wp) {
    const uint64_t total = uint64_t{wc} + wp;
    if (total == 0 || total > kLargestDivisor) {
        blendLines(previous, current, out, count, wc, wp);
        return;
    }
    const __m512i weights = _mm512_set1_epi32(static_cast<int32_t>(wc | wp << 16));
    const __m512 reciprocal = _mm512_set1_ps(1.0f / static_cast<float>(total));
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(current + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            blendLines32(p, c, weights, reciprocal));
    }
    if (i < count) {
        const auto left = static_cast<uint32_t>(count - i);
        const __mmask32 m = left >= 32 ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
        const __m256i p = _mm256_maskz_loadu_epi8(m, previous + i);
        const __m256i c = _mm256_maskz_loadu_epi8(m, current + i);
        _mm256_mask_storeu_epi8(out + i, m, blendLines32(p, c, weights, reciprocal));
    }
}

AreaKernels vbmiAreaKernels() {
    return {filterRowVbmi, combineRowsVbmi, prepareRowsVbmi};
}

LinearKernels vbmiLinearKernels() {
    return {scaleSamplesVbmi, blendLinesVbmi, prepareLinearVbmi};
}

#undef KVARN_VBMI
