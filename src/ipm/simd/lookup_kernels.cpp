#include "ipm/simd/lookup_kernels.h"

#include <cstring>

#include "ipm/simd/target.h"

namespace kvarn::simd {

namespace {

// ---- portable ----

// Eight lookups before their stores, so that the loads do not wait for the stores.
void grayLookupPortable(uint8_t* p, size_t count, const uint8_t* table) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint8_t v[8];
        for (size_t k = 0; k < 8; ++k)
            v[k] = table[p[i + k]];
        std::memcpy(p + i, v, sizeof v);
    }
    for (; i < count; ++i)
        p[i] = table[p[i]];
}

// Byte c of every pixel through table c; a run that ends inside a pixel keeps that order.
void colorLookupPortable(uint8_t* p, size_t count, const uint8_t* tables) {
    const uint8_t* red = tables;
    const uint8_t* green = tables + 256;
    const uint8_t* blue = tables + 512;
    uint8_t* const end = p + count;
    for (; end - p >= 3; p += 3) {
        p[0] = red[p[0]];
        p[1] = green[p[1]];
        p[2] = blue[p[2]];
    }
    if (p < end)
        p[0] = red[p[0]];
    if (p + 1 < end)
        p[1] = green[p[1]];
}

#if KVARN_SIMD_X86

// ---- sixteen 16-entry lookups (pshufb) ----
//
// The table is split into sixteen rows of 16 entries, row h holding the entries 16h ... 16h + 15.
// pshufb looks a lane up in a 16-byte row by its low four bits and gives 0 when the index has its
// top bit set. With the index lowered by 16 before each row, lane v = 16a + b keeps its top bit
// clear in rows h with h <= a < h + 8 only. So each half of the table (rows 0-7, rows 8-15) is
// kept as differences, row h xor row h-1 (the first row of each half as it is): the xor of the
// lookups of one half is row a of that half for a lane in it. The lane's top bit picks the half.

// The sixteen rows, each but the first of its half as its difference from the row before.
KVARN_TARGET_AVX2 inline void loadRows(const uint8_t* table, __m128i (&rows)[16]) {
    const auto row = [table](int h) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * h));
    };
    for (int h = 0; h < 16; ++h)
        rows[h] = h % 8 == 0 ? row(h) : _mm_xor_si128(row(h), row(h - 1));
}

KVARN_TARGET_AVX2 inline __m256i lookupAvx2(const __m256i (&rows)[16], __m256i v) {
    const __m256i step = _mm256_set1_epi8(16);
    __m256i index = v;
    __m256i half[2];
#pragma GCC unroll 2
    for (int part = 0; part < 2; ++part) {
        half[part] = _mm256_shuffle_epi8(rows[8 * part], index);
#pragma GCC unroll 7
        for (int h = 8 * part + 1; h < 8 * part + 8; ++h) {
            index = _mm256_sub_epi8(index, step);
            half[part] = _mm256_xor_si256(half[part], _mm256_shuffle_epi8(rows[h], index));
        }
        index = _mm256_sub_epi8(index, step);
    }
    return _mm256_blendv_epi8(half[0], half[1], v);
}

KVARN_TARGET_AVX2 void grayLookupAvx2(uint8_t* p, size_t count, const uint8_t* table) {
    if (count < 32)
        return grayLookupPortable(p, count, table);
    __m128i narrow[16];
    loadRows(table, narrow);
    __m256i rows[16];
    for (int h = 0; h < 16; ++h)
        rows[h] = _mm256_broadcastsi128_si256(narrow[h]);
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + count - 32));
    for (size_t i = 0; i + 32 <= count; i += 32) {
        __m256i* at = reinterpret_cast<__m256i*>(p + i);
        _mm256_storeu_si256(at, lookupAvx2(rows, _mm256_loadu_si256(at)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + count - 32), lookupAvx2(rows, last));
}

KVARN_TARGET_AVX512BW inline __m512i lookupAvx512Bw(const __m512i (&rows)[16], __m512i v) {
    const __m512i step = _mm512_set1_epi8(16);
    __m512i index = v;
    __m512i half[2];
#pragma GCC unroll 2
    for (int part = 0; part < 2; ++part) {
        half[part] = _mm512_shuffle_epi8(rows[8 * part], index);
#pragma GCC unroll 7
        for (int h = 8 * part + 1; h < 8 * part + 8; ++h) {
            index = _mm512_sub_epi8(index, step);
            half[part] = _mm512_xor_si512(half[part], _mm512_shuffle_epi8(rows[h], index));
        }
        index = _mm512_sub_epi8(index, step);
    }
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), half[0], half[1]);
}

KVARN_TARGET_AVX512BW void grayLookupAvx512Bw(uint8_t* p, size_t count, const uint8_t* table) {
    __m128i narrow[16];
    loadRows(table, narrow);
    __m512i rows[16];
    for (int h = 0; h < 16; ++h)
        rows[h] = broadcast16(narrow[h]);
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        void* at = p + i;
        _mm512_storeu_si512(at, lookupAvx512Bw(rows, _mm512_loadu_si512(at)));
    }
    if (i < count) {
        const __mmask64 lanes = firstLanes(count - i);
        const __m512i v = _mm512_maskz_loadu_epi8(lanes, p + i);
        _mm512_mask_storeu_epi8(p + i, lanes, lookupAvx512Bw(rows, v));
    }
}

// ---- 128-entry lookups (vpermi2b) ----

// The whole table in four registers: the two lookups of 128 entries each, the index's top bit
// picking between them.
struct Table256 {
    __m512i quarter[4];
};

KVARN_TARGET_AVX512VBMI inline Table256 loadTable256(const uint8_t* table) {
    Table256 t;
    for (int q = 0; q < 4; ++q)
        t.quarter[q] = _mm512_loadu_si512(table + 64 * q);
    return t;
}

KVARN_TARGET_AVX512VBMI inline __m512i lookupVbmi(const Table256& t, __m512i v) {
    const __m512i low = _mm512_permutex2var_epi8(t.quarter[0], v, t.quarter[1]);
    const __m512i high = _mm512_permutex2var_epi8(t.quarter[2], v, t.quarter[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
}

KVARN_TARGET_AVX512VBMI void grayLookupVbmi(uint8_t* p, size_t count, const uint8_t* table) {
    const Table256 t = loadTable256(table);
    size_t i = 0;
    for (; i + 256 <= count; i += 256) {
        __m512i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm512_loadu_si512(p + i + 64 * k);
        for (int k = 0; k < 4; ++k)
            _mm512_storeu_si512(p + i + 64 * k, lookupVbmi(t, v[k]));
    }
    for (; i + 64 <= count; i += 64) {
        void* at = p + i;
        _mm512_storeu_si512(at, lookupVbmi(t, _mm512_loadu_si512(at)));
    }
    if (i < count) {
        const __mmask64 lanes = firstLanes(count - i);
        const __m512i v = _mm512_maskz_loadu_epi8(lanes, p + i);
        _mm512_mask_storeu_epi8(p + i, lanes, lookupVbmi(t, v));
    }
}

// Colour: each byte looked up in all three tables (two 128-entry lookups and a blend each),
// then each lane takes its own channel's. A register of 64 bytes starts at channel
// (64k) % 3 = k % 3, so three registers in a row start at channels 0, 1 and 2.
constexpr uint64_t channelLanes(int phase, int channel) {
    uint64_t lanes = 0;
    for (int j = 0; j < 64; ++j) {
        if ((j + phase) % 3 == channel)
            lanes |= uint64_t{1} << j;
    }
    return lanes;
}

struct ColorTables {
    Table256 channel[3];
};

KVARN_TARGET_AVX512VBMI inline __m512i lookupColorVbmi(const ColorTables& t, __m512i v, int phase) {
    static constexpr uint64_t kGreen[3] = {channelLanes(0, 1), channelLanes(1, 1),
                                           channelLanes(2, 1)};
    static constexpr uint64_t kBlue[3] = {channelLanes(0, 2), channelLanes(1, 2),
                                          channelLanes(2, 2)};
    const __m512i red = lookupVbmi(t.channel[0], v);
    const __m512i green = lookupVbmi(t.channel[1], v);
    const __m512i blue = lookupVbmi(t.channel[2], v);
    return _mm512_mask_blend_epi8(kBlue[phase], _mm512_mask_blend_epi8(kGreen[phase], red, green),
                                  blue);
}

KVARN_TARGET_AVX512VBMI void colorLookupVbmi(uint8_t* p, size_t count, const uint8_t* tables) {
    ColorTables t;
    for (int c = 0; c < 3; ++c)
        t.channel[c] = loadTable256(tables + 256 * c);
    size_t i = 0;
    for (; i + 192 <= count; i += 192) {
        __m512i v[3];
        for (int k = 0; k < 3; ++k)
            v[k] = _mm512_loadu_si512(p + i + 64 * k);
        for (int k = 0; k < 3; ++k)
            _mm512_storeu_si512(p + i + 64 * k, lookupColorVbmi(t, v[k], k));
    }
    for (int phase = 0; i < count; i += 64, ++phase) {
        const __mmask64 lanes = count - i >= 64 ? ~__mmask64{0} : firstLanes(count - i);
        const __m512i v = _mm512_maskz_loadu_epi8(lanes, p + i);
        _mm512_mask_storeu_epi8(p + i, lanes, lookupColorVbmi(t, v, phase));
    }
}

#endif  // KVARN_SIMD_X86

}  // namespace

LookupKernel grayLookupKernel(CpuLevel level) {
#if KVARN_SIMD_X86
    switch (level) {
        case CpuLevel::kAvx512Vbmi:
            return grayLookupVbmi;
        case CpuLevel::kAvx512Bw:
            return grayLookupAvx512Bw;
        case CpuLevel::kAvx2:
            return grayLookupAvx2;
        case CpuLevel::kSse41:  // 16 lanes a lookup: no faster than the portable loop
        case CpuLevel::kPortable:
            break;
    }
#else
    (void)level;
#endif
    return grayLookupPortable;
}

// Without vpermi2b a lane's table depends on its channel too: 48 rows of pshufb lookups cost
// more than the word-wise loop, so the levels below use that.
LookupKernel colorLookupKernel(CpuLevel level) {
#if KVARN_SIMD_X86
    if (level == CpuLevel::kAvx512Vbmi)
        return colorLookupVbmi;
#else
    (void)level;
#endif
    return colorLookupPortable;
}

}  // namespace kvarn::simd
