// The inner loops of the scalers, one Highway source for every CPU level, and the plans they run.
//
// Along a line every scaler sums a few weighted source samples for each output sample; the
// plans below list them, and blocks of 16 bytes lay them out for the vector loops: each tap of a
// block loads the 16 source bytes at its start and picks its lanes out of them with one byte
// shuffle. A block holds as many consecutive outputs as fit (its taps within 16 bytes); outputs
// after the last block, and every output at the scalar target, take the scalar loop. Across
// lines the loops are plain vector sums. Every level gives the same bytes.
//
// Dividing exactly in single precision: for 0 <= n < 2^23 and 1 <= D <= 16384,
// floor(n / D) = trunc(float(n + 0.5) x float(1 / D)): n + 0.5 is exact in a float, the two
// roundings move the product by at most 255.5 x 2^-23 < 3.05e-5, less than the 0.5 / D that keeps
// it on the right side of every integer (a test checks every n the loops divide).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipm/filters/scan_support.h"
#include "ipm/simd/cpu.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The blocks of one plan, block b serving outputs samples x b ... samples x b + samples - 1.
// For tap k of block b, lane j takes source byte start[k][b] + index[k][b][byte 0 of lane j]
// (0x80: zero) times the lane's weight. Each tap's blocks lie one after the other, so that a
// wide vector loads several blocks' tables at once.
struct BlockTable {
    static constexpr int kTaps = 3;
    static constexpr size_t kBlockBytes = 16;
    WorkArray<uint8_t> index;   // [tap][block][16]
    WorkArray<uint8_t> weight;  // [tap][block][16]: lanes of 2 bytes (area) or 4 (linear)
    WorkArray<uint32_t> start;  // [tap][block]
    uint32_t samples = 0;
    uint32_t count = 0;
    int taps = 0;         // the taps any block uses: the loops run that many in every block
    bool steady = false;  // every block of a tap starts 16 bytes after the one before it
    uint8_t* indexOf(int tap, uint32_t block) const {
        return index.data() + (size_t{static_cast<uint32_t>(tap)} * count + block) * kBlockBytes;
    }
    uint8_t* weightOf(int tap, uint32_t block) const {
        return weight.data() + (size_t{static_cast<uint32_t>(tap)} * count + block) * kBlockBytes;
    }
    uint32_t* startOf(int tap, uint32_t block) const {
        return start.data() + size_t{static_cast<uint32_t>(tap)} * count + block;
    }
    void release() {
        index.release();
        weight.release();
        start.release();
        samples = 0;
        count = 0;
        taps = 0;
        steady = false;
    }
};

// The area scalers' walk along a line: output sample i = sum of weight[i][k] x row[offset[i][k]]
// over three taps, weights percentages summing to at most 100, so a sum is at most 25,500.
struct TapPlan {
    static constexpr int kTaps = 3;
    uint32_t samples = 0;         // output samples a line
    uint32_t sourceSamples = 0;   // samples of a source line
    WorkArray<uint32_t> offsets;  // kTaps a sample
    WorkArray<uint8_t> weights;   // kTaps a sample
    BlockTable vector;            // built by prepareTapPlan
    // Set by prepareTapPlan when every output i takes only source samples 2i and 2i + 1 (a
    // reduction to half a line of gray): their weights, 0 where a sample is not taken.
    bool paired = false;
    WorkArray<uint16_t> evenWeights;
    WorkArray<uint16_t> oddWeights;
    // The hand-written AVX-512 VBMI loop's tables (scale_kernels_vbmi-inl.h): per chunk of
    // outputs, index and weight vectors, and the chunk's first source sample and masks.
    WorkArray<uint8_t> vectorTables;
    WorkArray<uint64_t> vectorStarts;
    uint32_t vectorChunk = 0;  // output samples a chunk
    uint32_t vectorChunks = 0;

    bool allocate(uint32_t outputSamples, uint32_t sourceLineSamples);
    void release();
    void releasePairs();
    void set(uint32_t i, const uint32_t (&offset)[kTaps], const uint8_t (&weight)[kTaps]) {
        for (int k = 0; k < kTaps; ++k) {
            offsets[size_t{i} * kTaps + static_cast<size_t>(k)] = offset[k];
            weights[size_t{i} * kTaps + static_cast<size_t>(k)] = weight[k];
        }
    }
};

// The linear scaler's walk: output sample i = ((d - f) a + f b) / d with a = src[first[i]],
// b = src[second[i]], f = weight[i] and d = divisor.
struct LinearPlan {
    uint32_t samples = 0;
    uint32_t sourceSamples = 0;
    uint32_t divisor = 0;
    WorkArray<uint32_t> first;
    WorkArray<uint32_t> second;
    WorkArray<uint32_t> weight;
    BlockTable vector;  // built by prepareLinearPlan; none for divisors above 16384
    // The hand-written AVX-512 VBMI loop's tables, as for TapPlan.
    WorkArray<uint8_t> vectorTables;
    WorkArray<uint32_t> vectorStarts;
    uint32_t vectorChunk = 0;
    uint32_t vectorChunks = 0;

    bool allocate(uint32_t outputSamples);
    void release();
};

// Build the vector blocks of a filled plan; false when memory is short. The kernels' prepare
// calls these and builds what else its own loops need.
bool prepareTapPlan(TapPlan& plan);
bool prepareLinearPlan(LinearPlan& plan);

// floor(value / 10000) kept in 0 ... 255: the last step of every area scaler.
inline BYTE areaByte(int32_t value) {
    if (value < 0)
        return 0;
    if (value > 2550000)
        return 255;
    return static_cast<BYTE>(value / 10000);
}

struct AreaKernels {
    // Output samples of one source row (plan.samples of them).
    void (*filterRow)(const TapPlan& plan, const BYTE* row, uint16_t* out);
    // out[i] = areaByte(w0 r0[i] + w1 r1[i] + w2 r2[i]) for rows of filtered samples.
    void (*combineRows)(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2,
                        const int32_t (&w)[3], size_t count, BYTE* out);
    // Builds what filterRow needs beyond the filled plan; false when memory is short.
    bool (*prepare)(TapPlan& plan);
};

struct LinearKernels {
    // Output samples of one source line (plan.samples of them).
    void (*scaleSamples)(const LinearPlan& plan, const BYTE* src, BYTE* out);
    // out[i] = (wc x current[i] + wp x previous[i]) / (wc + wp), wc + wp > 0.
    void (*blendLines)(const BYTE* previous, const BYTE* current, BYTE* out, size_t count,
                       uint32_t wc, uint32_t wp);
    // Builds what scaleSamples needs beyond the filled plan; false when memory is short.
    bool (*prepare)(LinearPlan& plan);
};

// The kernels of `level` (filters pass simd::activeCpuLevel()).
AreaKernels areaKernels(simd::CpuLevel level);
LinearKernels linearKernels(simd::CpuLevel level);

}  // namespace kvarn::ipm
