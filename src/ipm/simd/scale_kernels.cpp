// The scalers' kernels (scale_kernels.h), compiled for every Highway target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/scale_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

#include "ipm/simd/scale_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace kvarn::ipm::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// ---- Scalar loops: the scalar target, and the outputs after the last block ----

void filterRowFrom(const TapPlan& plan, const BYTE* row, uint16_t* out, uint32_t first) {
    const uint32_t* offset = plan.offsets.data() + size_t{first} * TapPlan::kTaps;
    const uint8_t* weight = plan.weights.data() + size_t{first} * TapPlan::kTaps;
    for (uint32_t i = first; i < plan.samples; ++i, offset += 3, weight += 3) {
        out[i] = static_cast<uint16_t>(weight[0] * row[offset[0]] + weight[1] * row[offset[1]] +
                                       weight[2] * row[offset[2]]);
    }
}

void combineRowsFrom(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2,
                     const int32_t (&w)[3], size_t first, size_t count, BYTE* out) {
    for (size_t i = first; i < count; ++i)
        out[i] = areaByte(w[0] * r0[i] + w[1] * r1[i] + w[2] * r2[i]);
}

void scaleSamplesFrom(const LinearPlan& plan, const BYTE* src, BYTE* out, uint32_t first) {
    const uint64_t d = plan.divisor;
    for (size_t i = first; i < plan.samples; ++i) {
        const uint64_t f = plan.weight[i];
        out[i] = static_cast<BYTE>(((d - f) * src[plan.first[i]] + f * src[plan.second[i]]) / d);
    }
}

void blendLinesFrom(const BYTE* previous, const BYTE* current, BYTE* out, size_t first,
                    size_t count, uint32_t wc, uint32_t wp) {
    // 64-bit products: a very steep enlargement puts the positions far apart.
    const uint64_t total = uint64_t{wc} + wp;
    for (size_t i = first; i < count; ++i)
        out[i] =
            static_cast<BYTE>((uint64_t{wc} * current[i] + uint64_t{wp} * previous[i]) / total);
}

#if HWY_TARGET != HWY_SCALAR

constexpr uint32_t kLargestDivisor = 16384;

// The integer part of floats known to lie in 0 ... 2^31: on x86 the truncating conversion alone,
// without ConvertTo's fix-up of values out of range.
template <class DI, class VF>
HWY_INLINE hn::Vec<DI> truncateInRange(DI di, VF v) {
#if HWY_ARCH_X86 && HWY_TARGET != HWY_EMU128
    if constexpr (sizeof(v.raw) == 64)
        return hn::Vec<DI>{_mm512_cvttps_epi32(v.raw)};
    else if constexpr (sizeof(v.raw) == 32)
        return hn::Vec<DI>{_mm256_cvttps_epi32(v.raw)};
    else
        return hn::Vec<DI>{_mm_cvttps_epi32(v.raw)};
#else
    return hn::ConvertTo(di, v);
#endif
}

// floor(n / D) for 0 <= n < 2^23 with `reciprocal` = float(1 / D), D <= 16384.
template <class DI, class DF>
HWY_INLINE hn::Vec<DI> divide(DI di, DF df, hn::Vec<DI> n, hn::Vec<DF> reciprocal) {
    return truncateInRange(di,
                           hn::Mul(hn::Add(hn::ConvertTo(df, n), hn::Set(df, 0.5f)), reciprocal));
}

// The 16-byte blocks of a vector of `D`, each loaded from row + starts[block].
template <class D>
HWY_INLINE hn::Vec<D> loadBlocks(D d, const BYTE* row, const uint32_t* starts) {
    if constexpr (hn::MaxLanes(d) <= 16) {
        return hn::LoadU(d, row + starts[0]);
    } else {
        const hn::Half<D> half;
        constexpr size_t kHalfBlocks = hn::MaxLanes(half) / 16;
        return hn::Combine(d, loadBlocks(half, row, starts + kHalfBlocks),
                           loadBlocks(half, row, starts));
    }
}

// One tap's tables from a block on: its start words, index bytes and weights.
struct TapTables {
    const uint32_t* start;
    const uint8_t* index;
    const uint8_t* weight;
};

// The weighted taps of the blocks from `b` in lanes of `D` (as many blocks as a vector of D
// holds): the first kTaps taps (a tap a lane does not use picks 0 with weight 0). `kSteady`:
// the blocks start 16 bytes apart, so one load serves them all.
template <size_t kTaps, bool kSteady, class D>
HWY_INLINE hn::Vec<D> blockSum(D d, const TapTables (&taps)[kTaps], uint32_t b, const BYTE* row) {
    const hn::Repartition<uint8_t, D> d8;
    using T = hn::TFromD<D>;
    auto sum = hn::Zero(d);
    for (size_t k = 0; k < kTaps; ++k) {
        const auto bytes = kSteady ? hn::LoadU(d8, row + taps[k].start[0] + size_t{b} * 16)
                                   : loadBlocks(d8, row, taps[k].start + b);
        const auto index = hn::LoadU(d8, taps[k].index + size_t{b} * 16);
        const auto picked = hn::BitCast(d, hn::TableLookupBytesOr0(bytes, index));
        const auto weight =
            hn::LoadU(d, reinterpret_cast<const T*>(taps[k].weight + size_t{b} * 16));
        sum = hn::Add(sum, hn::Mul(picked, weight));
    }
    return sum;
}

template <size_t kTaps>
void tapTables(const BlockTable& table, TapTables (&taps)[kTaps]) {
    for (int k = 0; k < static_cast<int>(kTaps); ++k)
        taps[k] = {table.startOf(k, 0), table.indexOf(k, 0), table.weightOf(k, 0)};
}

// Blocks of full vectors where the x86 targets have wider ones than 16 bytes (their blocks'
// outputs must then follow each other: a block of 8 samples), then blocks of 16 bytes.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
using WideU16 = hn::ScalableTag<uint16_t>;
#else
using WideU16 = hn::Full128<uint16_t>;
#endif

template <size_t kTaps, bool kSteady, class D>
uint32_t filterWide(D d, const BlockTable& table, const TapTables (&taps)[kTaps], const BYTE* row,
                    uint16_t* out) {
    constexpr uint32_t kBlocks = hn::MaxLanes(D()) / 8;
    uint32_t b = 0;
    for (; b + kBlocks <= table.count; b += kBlocks)
        hn::StoreU(blockSum<kTaps, kSteady>(d, taps, b, row), d, out + size_t{b} * 8);
    return b;
}

template <size_t kTaps>
void filterBlocks(const BlockTable& table, const BYTE* row, uint16_t* out) {
    TapTables taps[kTaps];
    tapTables<kTaps>(table, taps);
    uint32_t b = 0;
    const WideU16 wide;
    if (hn::MaxLanes(wide) > 8 && table.samples == 8) {
        b = table.steady ? filterWide<kTaps, true>(wide, table, taps, row, out)
                         : filterWide<kTaps, false>(wide, table, taps, row, out);
    }
    const hn::Full128<uint16_t> d16;
    for (; b < table.count; ++b)
        hn::StoreU(blockSum<kTaps, false>(d16, taps, b, row), d16, out + size_t{b} * table.samples);
}

// A plan whose output i takes source samples 2i and 2i + 1 only: each 16-bit lane of the line
// holds one output's pair (the even sample in its low byte), so two multiplies and an add give
// the outputs. Sums stay within 100 x 255, so 16-bit products are exact.
void filterPairs(const TapPlan& plan, const BYTE* row, uint16_t* out) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::Repartition<uint8_t, decltype(d16)> d8;
    const size_t n = hn::Lanes(d16);
    const uint16_t* even = plan.evenWeights.data();
    const uint16_t* odd = plan.oddWeights.data();
    const auto lowByte = hn::Set(d16, 0xFF);
    size_t i = 0;
    for (; i + n <= plan.samples; i += n) {
        const auto pairs = hn::BitCast(d16, hn::LoadU(d8, row + 2 * i));
        const auto first = hn::Mul(hn::And(pairs, lowByte), hn::LoadU(d16, even + i));
        const auto second = hn::Mul(hn::ShiftRight<8>(pairs), hn::LoadU(d16, odd + i));
        hn::StoreU(hn::Add(first, second), d16, out + i);
    }
    for (; i < plan.samples; ++i)
        out[i] = static_cast<uint16_t>(even[i] * row[2 * i] + odd[i] * row[2 * i + 1]);
}

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void filterRow(const TapPlan& plan, const BYTE* row, uint16_t* out) {
    if (kLittleEndian && plan.paired) {
        filterPairs(plan, row, out);
        return;
    }
    const BlockTable& table = plan.vector;
    if (table.taps == 1)
        filterBlocks<1>(table, row, out);
    else if (table.taps == 2)
        filterBlocks<2>(table, row, out);
    else if (table.taps == 3)
        filterBlocks<3>(table, row, out);
    filterRowFrom(plan, row, out, table.count * table.samples);
}

// The rows of weight 0 are left out: `kRows` rows from `rows`.
#if HWY_ARCH_X86 && HWY_TARGET != HWY_EMU128
// On x86 the rows go in pairs through one multiply-add of 16-bit lanes (filtered samples are at
// most 25,500, so they fit signed lanes); the two interleaves and the pack back work within
// 128-bit blocks, so the pack restores the order.
template <int kRows>
void combine(const uint16_t* const (&rows)[3], const int32_t (&weights)[3], size_t count, BYTE* out,
             size_t& done) {
    const hn::ScalableTag<int16_t> d16;
    const hn::RebindToUnsigned<decltype(d16)> du16;
    const hn::Repartition<int32_t, decltype(d16)> d32;
    const hn::Rebind<float, decltype(d32)> df;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const size_t n = hn::Lanes(d16);
    const auto pair = [&](int32_t first, int32_t second) {
        return hn::BitCast(
            d16, hn::Set(d32, static_cast<int32_t>(static_cast<uint32_t>(first & 0xFFFF) |
                                                   static_cast<uint32_t>(second & 0xFFFF) << 16)));
    };
    const auto w01 = pair(weights[0], weights[1]);
    const auto w2 = pair(weights[2], 0);
    const auto reciprocal = hn::Set(df, 1.0f / 10000.0f);
    const auto zero = hn::Zero(d16);
    size_t i = 0;
    for (; i + n <= count; i += n) {
        const auto a = hn::BitCast(d16, hn::LoadU(du16, rows[0] + i));
        const auto b = hn::BitCast(d16, hn::LoadU(du16, rows[1] + i));
        auto unused = hn::Zero(d32);
        auto low = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, a, b), w01,
                                                 hn::Zero(d32), unused);
        auto high = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, a, b), w01,
                                                  hn::Zero(d32), unused);
        if constexpr (kRows == 3) {
            const auto c = hn::BitCast(d16, hn::LoadU(du16, rows[2] + i));
            low = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, c, zero), w2, low,
                                                unused);
            high = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, c, zero), w2, high,
                                                 unused);
        }
        const auto bytes = hn::ReorderDemote2To(d16, divide(d32, df, low, reciprocal),
                                                divide(d32, df, high, reciprocal));
        hn::StoreU(hn::DemoteTo(d8, bytes), d8, out + i);
    }
    done = i;
}
#else
template <int kRows>
void combine(const uint16_t* const (&rows)[3], const int32_t (&weights)[3], size_t count, BYTE* out,
             size_t& done) {
    const hn::ScalableTag<int32_t> di;
    const hn::Rebind<uint16_t, decltype(di)> d16;
    const hn::Rebind<uint8_t, decltype(di)> d8;
    const hn::Rebind<float, decltype(di)> df;
    const size_t n = hn::Lanes(di);
    const auto reciprocal = hn::Set(df, 1.0f / 10000.0f);
    size_t i = 0;
    for (; i + n <= count; i += n) {
        auto v = hn::Mul(hn::PromoteTo(di, hn::LoadU(d16, rows[0] + i)), hn::Set(di, weights[0]));
        for (int r = 1; r < kRows; ++r) {
            const auto row = hn::PromoteTo(di, hn::LoadU(d16, rows[r] + i));
            v = hn::Add(v, hn::Mul(row, hn::Set(di, weights[r])));
        }
        hn::StoreU(hn::DemoteTo(d8, divide(di, df, v, reciprocal)), d8, out + i);
    }
    done = i;
}

#endif

void combineRows(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const int32_t (&w)[3],
                 size_t count, BYTE* out) {
    size_t done = 0;
    if (w[2] == 0) {
        combine<2>({r0, r1, r1}, {w[0], w[1], 0}, count, out, done);
    } else if (w[0] == 0) {
        combine<2>({r1, r2, r2}, {w[1], w[2], 0}, count, out, done);
    } else {
        combine<3>({r0, r1, r2}, w, count, out, done);
    }
    combineRowsFrom(r0, r1, r2, w, done, count, out);
}

void scaleSamples(const LinearPlan& plan, const BYTE* src, BYTE* out) {
    const hn::Full128<int32_t> di;
    const hn::Full128<float> df;
    const hn::Rebind<uint8_t, decltype(di)> d8;
    const BlockTable& table = plan.vector;
    if (table.count > 0) {
        TapTables taps[2];
        tapTables<2>(table, taps);
        const auto reciprocal = hn::Set(df, 1.0f / static_cast<float>(plan.divisor));
        for (uint32_t b = 0; b < table.count; ++b) {
            const auto sums = blockSum<2, false>(di, taps, b, src);
            hn::StoreU(hn::DemoteTo(d8, divide(di, df, sums, reciprocal)), d8,
                       out + size_t{b} * table.samples);
        }
    }
    scaleSamplesFrom(plan, src, out, table.count * table.samples);
}

void blendLines(const BYTE* previous, const BYTE* current, BYTE* out, size_t count, uint32_t wc,
                uint32_t wp) {
    const uint64_t total = uint64_t{wc} + wp;
    size_t i = 0;
    if (total <= kLargestDivisor) {
        const hn::ScalableTag<int32_t> di;
        const hn::Rebind<uint8_t, decltype(di)> d8;
        const hn::Rebind<float, decltype(di)> df;
        const size_t n = hn::Lanes(di);
        const auto reciprocal = hn::Set(df, 1.0f / static_cast<float>(total));
        const auto weightCurrent = hn::Set(di, static_cast<int32_t>(wc));
        const auto weightPrevious = hn::Set(di, static_cast<int32_t>(wp));
        for (; i + n <= count; i += n) {
            const auto c = hn::PromoteTo(di, hn::LoadU(d8, current + i));
            const auto p = hn::PromoteTo(di, hn::LoadU(d8, previous + i));
            const auto v = hn::Add(hn::Mul(c, weightCurrent), hn::Mul(p, weightPrevious));
            hn::StoreU(hn::DemoteTo(d8, divide(di, df, v, reciprocal)), d8, out + i);
        }
    }
    blendLinesFrom(previous, current, out, i, count, wc, wp);
}

#else  // the scalar target: the scalar loops throughout

void filterRow(const TapPlan& plan, const BYTE* row, uint16_t* out) {
    filterRowFrom(plan, row, out, 0);
}

void combineRows(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const int32_t (&w)[3],
                 size_t count, BYTE* out) {
    combineRowsFrom(r0, r1, r2, w, 0, count, out);
}

void scaleSamples(const LinearPlan& plan, const BYTE* src, BYTE* out) {
    scaleSamplesFrom(plan, src, out, 0);
}

void blendLines(const BYTE* previous, const BYTE* current, BYTE* out, size_t count, uint32_t wc,
                uint32_t wp) {
    blendLinesFrom(previous, current, out, 0, count, wc, wp);
}

#endif

#if HWY_TARGET == HWY_AVX3_DL
// GCC 12 warns of the undefined pass-through values inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "ipm/simd/scale_kernels_vbmi-inl.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

AreaKernels targetAreaKernels() {
    return vbmiAreaKernels();
}

LinearKernels targetLinearKernels() {
    return vbmiLinearKernels();
}
#else
AreaKernels targetAreaKernels() {
    return {filterRow, combineRows, prepareTapPlan};
}

LinearKernels targetLinearKernels() {
    return {scaleSamples, blendLines, prepareLinearPlan};
}
#endif

}  // namespace kvarn::ipm::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "ipm/simd/dispatch.h"

namespace kvarn::ipm {

HWY_EXPORT(targetAreaKernels);
HWY_EXPORT(targetLinearKernels);

AreaKernels areaKernels(simd::CpuLevel level) {
    return simd::chooseKernel(HWY_DISPATCH_TABLE(targetAreaKernels), level)();
}

LinearKernels linearKernels(simd::CpuLevel level) {
    return simd::chooseKernel(HWY_DISPATCH_TABLE(targetLinearKernels), level)();
}

}  // namespace kvarn::ipm
#endif
