// The table lookups on Highway, one source for every target.
//
// A 256-entry table is looked up as sixteen rows of 16 entries by byte shuffles, each row
// repeated across the vector. x86's pshufb looks a lane up in a row by its low four bits and
// gives 0 when the index has its top bit set. With the index lowered by 16 before each row, lane
// v = 16a + b keeps its top bit clear in rows h with h <= a < h + 8 only; so each half of the
// table (rows 0-7, rows 8-15) is kept as differences, row h xor row h-1 (the first row of each
// half as it is), the xor of one half's lookups is row a of that half for a lane in it, and the
// lane's top bit picks the half. ARM's shuffles give 0 for an index of 16 or more, so there each
// row is kept as it is and the lookups are or-ed.
//
// Colour runs are split into their three channels (Highway's interleaved loads), each looked up
// in its own table, and put back (but at AVX2, below). AVX-512 with VBMI looks a lane up in a whole
// table by two two-register permutes (vpermi2b) instead: 0.19 ms a gray letter page and 0.59 ms a
// colour one, against 0.58 ms and 4.1 ms by shuffles at AVX-512. The scalar target runs the
// portable loop, and so do SSE4 (16 lanes a lookup are no faster) and scalable vectors (SVE), whose
// rows this layout cannot hold.
//
// In place, so a run's last vector is loaded before anything is written and stored last, which
// leaves no tail loop (but for the last bytes of a colour run that ends inside a pixel).
#ifndef KVARN_LOOKUP_PORTABLE
#define KVARN_LOOKUP_PORTABLE

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvarn::simd::portable {

// Eight lookups before their stores, so that the loads do not wait for the stores.
inline void grayLookup(uint8_t* p, size_t count, const uint8_t* table) {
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

// Byte c of every pixel through table c; a run that ends inside a pixel keeps that order. Eight
// pixels a step read as three words, so that the loads are mostly the table's.
inline void colorLookup(uint8_t* p, size_t count, const uint8_t* tables) {
    size_t i = 0;
    for (; i + 24 <= count; i += 24) {
        uint64_t words[3];
        std::memcpy(words, p + i, sizeof words);
#pragma GCC unroll 3
        for (size_t w = 0; w < 3; ++w) {
#pragma GCC unroll 8
            for (size_t k = 0; k < 8; ++k) {
                const size_t at = 8 * w + k;
                p[i + at] = tables[256 * (at % 3) + ((words[w] >> (8 * k)) & 0xFF)];
            }
        }
    }
    for (; i < count; ++i)
        p[i] = tables[256 * (i % 3) + p[i]];
}

}  // namespace kvarn::simd::portable
#endif  // KVARN_LOOKUP_PORTABLE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/lookup_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"

#include "ipm/simd/lookup_kernels.h"

KVARN_SIMD_TARGET_BEGIN

#if HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_SSE4 || \
    HWY_HAVE_SCALABLE

void GrayLookup(uint8_t* p, size_t count, const uint8_t* table) {
    portable::grayLookup(p, count, table);
}

void ColorLookup(uint8_t* p, size_t count, const uint8_t* tables) {
    portable::colorLookup(p, count, tables);
}

#elif HWY_TARGET == HWY_AVX3_DL

// The whole table in four registers: two lookups of 128 entries each, the index's top bit
// picking between them.
struct Table256 {
    __m512i quarter[4];
};

inline Table256 loadTable256(const uint8_t* table) {
    Table256 t;
    for (int q = 0; q < 4; ++q)
        t.quarter[q] = _mm512_loadu_si512(table + 64 * q);
    return t;
}

inline __m512i lookupVbmi(const Table256& t, __m512i v) {
    const __m512i low = _mm512_permutex2var_epi8(t.quarter[0], v, t.quarter[1]);
    const __m512i high = _mm512_permutex2var_epi8(t.quarter[2], v, t.quarter[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
}

inline __mmask64 firstLanes(size_t n) {
    return (uint64_t{1} << n) - 1;
}

void GrayLookup(uint8_t* p, size_t count, const uint8_t* table) {
    const Table256 t = loadTable256(table);
    size_t i = 0;
    for (; i + 256 <= count; i += 256) {
        __m512i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm512_loadu_si512(p + i + 64 * k);
        for (int k = 0; k < 4; ++k)
            _mm512_storeu_si512(p + i + 64 * k, lookupVbmi(t, v[k]));
    }
    for (; i + 64 <= count; i += 64)
        _mm512_storeu_si512(p + i, lookupVbmi(t, _mm512_loadu_si512(p + i)));
    if (i < count) {
        const __mmask64 lanes = firstLanes(count - i);
        const __m512i v = _mm512_maskz_loadu_epi8(lanes, p + i);
        _mm512_mask_storeu_epi8(p + i, lanes, lookupVbmi(t, v));
    }
}

// Colour: each byte looked up in all three tables, then each lane takes its own channel's. A
// register of 64 bytes starts at channel (64k) % 3 = k % 3, so three registers in a row start at
// channels 0, 1 and 2.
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

inline __m512i lookupColorVbmi(const ColorTables& t, __m512i v, int phase) {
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

void ColorLookup(uint8_t* p, size_t count, const uint8_t* tables) {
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

#else  // shuffles of 16-entry rows

// The sixteen rows of one table, each repeated across a vector of D. (Made by a constructor of
// its own: an implicit one would lack the target's attributes on ARM.)
template <class D>
struct Rows {
    Rows(D d, const uint8_t* table) {
        for (size_t h = 0; h < 16; ++h) {
            row[h] = hn::LoadDup128(d, table + 16 * h);
#if HWY_ARCH_X86
            if (h % 8 != 0)
                row[h] = hn::Xor(row[h], hn::LoadDup128(d, table + 16 * (h - 1)));
#endif
        }
    }
    hn::Vec<D> row[16];
};

template <class D, class V>
V lookup(D d, const Rows<D>& rows, V v) {
    const auto step = hn::Set(d, 16);
#if HWY_ARCH_X86
    // Two chains of indices, one a half, so that neither waits for the other.
    V index[2] = {v, hn::Xor(v, hn::Set(d, 0x80))};
    V half[2];
#pragma GCC unroll 2
    for (size_t part = 0; part < 2; ++part)
        half[part] = hn::TableLookupBytesOr0(rows.row[8 * part], index[part]);
#pragma GCC unroll 7
    for (size_t h = 1; h < 8; ++h) {
#pragma GCC unroll 2
        for (size_t part = 0; part < 2; ++part) {
            index[part] = hn::Sub(index[part], step);
            half[part] =
                hn::Xor(half[part], hn::TableLookupBytesOr0(rows.row[8 * part + h], index[part]));
        }
    }
    const hn::RebindToSigned<D> di;
    return hn::BitCast(d, hn::IfNegativeThenElse(hn::BitCast(di, v), hn::BitCast(di, half[1]),
                                                 hn::BitCast(di, half[0])));
#else
    V index = v;
    V found = hn::TableLookupBytesOr0(rows.row[0], index);
#pragma GCC unroll 15
    for (size_t h = 1; h < 16; ++h) {
        index = hn::Sub(index, step);
        found = hn::Or(found, hn::TableLookupBytesOr0(rows.row[h], index));
    }
    return found;
#endif
}

void GrayLookup(uint8_t* p, size_t count, const uint8_t* table) {
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    if (count < n)
        return portable::grayLookup(p, count, table);
    const Rows<hn::ScalableTag<uint8_t>> rows(d, table);
    const auto last = hn::LoadU(d, p + count - n);
    for (size_t i = 0; i + n <= count; i += n)
        hn::StoreU(lookup(d, rows, hn::LoadU(d, p + i)), d, p + i);
    hn::StoreU(lookup(d, rows, last), d, p + count - n);
}

// Colour at AVX2: its 48 rows of shuffles a step alone (4.9 ms a letter page) cost more than the
// portable loop's loads (4.4 ms), but they run on other units: each step does 96 bytes by
// shuffles and the next 24 by loads (4.0 ms).
#if HWY_TARGET == HWY_AVX2
void ColorLookup(uint8_t* p, size_t count, const uint8_t* tables) {
    const hn::ScalableTag<uint8_t> d;
    const size_t vectorBytes = 3 * hn::Lanes(d), step = vectorBytes + 24;
    const Rows<hn::ScalableTag<uint8_t>> rows[3] = {
        {d, tables}, {d, tables + 256}, {d, tables + 512}};
    size_t i = 0;
    for (; i + step <= count; i += step) {
        hn::Vec<decltype(d)> r, g, b;
        hn::LoadInterleaved3(d, p + i, r, g, b);
        portable::colorLookup(p + i + vectorBytes, 24, tables);
        hn::StoreInterleaved3(lookup(d, rows[0], r), lookup(d, rows[1], g), lookup(d, rows[2], b),
                              d, p + i);
    }
    portable::colorLookup(p + i, count - i, tables);
}
#else
void ColorLookup(uint8_t* p, size_t count, const uint8_t* tables) {
    const hn::ScalableTag<uint8_t> d;
    const size_t step = 3 * hn::Lanes(d);
    if (count < step)
        return portable::colorLookup(p, count, tables);
    const Rows<hn::ScalableTag<uint8_t>> rows[3] = {
        {d, tables}, {d, tables + 256}, {d, tables + 512}};
    const auto pixels = [&](const uint8_t* from, uint8_t* to) {
        hn::Vec<decltype(d)> r, g, b;
        hn::LoadInterleaved3(d, from, r, g, b);
        hn::StoreInterleaved3(lookup(d, rows[0], r), lookup(d, rows[1], g), lookup(d, rows[2], b),
                              d, to);
    };
    // The last whole pixels of a step, kept before anything is written.
    uint8_t* const lastStep = p + (count - step) / 3 * 3;
    uint8_t saved[3 * HWY_MAX_BYTES];
    std::memcpy(saved, lastStep, step);
    size_t i = 0;
    for (; i + step <= count; i += step)
        pixels(p + i, p + i);
    pixels(saved, lastStep);
    uint8_t* const rest = lastStep + step;
    portable::colorLookup(rest, static_cast<size_t>(p + count - rest), tables);
}
#endif

#endif  // targets

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::simd::LookupKernel, kvarn::simd::grayLookupKernel,
                   GrayLookup)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::simd::LookupKernel, kvarn::simd::colorLookupKernel,
                   ColorLookup)
#endif  // HWY_ONCE
