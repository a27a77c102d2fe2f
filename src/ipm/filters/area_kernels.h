// The inner loops of the average, average-linear and bilinear scalers, one set per CPU level.
//
// Every scaler splits its per-pixel sum into a pass along the line and a pass across lines; both
// passes are exact integer sums, so the split changes no result:
//   filterRow    u8 source row -> u16 samples, sample i = sum of w[i][k] x row[offset[i][k]]
//   combineRows  three u16 rows -> bytes, floor((w0 r0 + w1 r1 + w2 r2) / 10000), kept in 0 ... 255
//   blendRows    three u8 rows -> u16 samples, w0 r0 + w1 r1 + w2 r2
//   filterSamples u16 samples -> bytes, floor(sum of w[i][k] x v[offset[i][k]] / 10000), 0 ... 255
// Weights are percentages 0 ... 100 that sum to 100, so a filtered sample is at most 25,500 and a
// final sum at most 2,550,000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipm/filters/scan_support.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// For each output sample of a line, the source samples it takes and their weights.
struct TapPlan {
    static constexpr int kTaps = 3;
    uint32_t samples = 0;         // output samples a line
    uint32_t sourceSamples = 0;   // samples of a source line
    WorkArray<uint32_t> offsets;  // kTaps a sample
    WorkArray<uint8_t> weights;   // kTaps a sample
    // Tables of the vector kernels, built by a prepare function; none for the portable ones
    // (and none when the plan's taps lie too far apart for them: the portable loop runs then).
    WorkArray<uint8_t> vectorTables;   // per chunk: index and weight vectors
    WorkArray<uint64_t> vectorStarts;  // per chunk: first source sample, masks
    uint32_t vectorChunk = 0;          // output samples a chunk
    uint32_t vectorChunks = 0;

    bool allocate(uint32_t outputSamples, uint32_t sourceLineSamples);
    void release();
    void set(uint32_t i, const uint32_t (&offset)[kTaps], const uint8_t (&weight)[kTaps]) {
        for (int k = 0; k < kTaps; ++k) {
            offsets[size_t{i} * kTaps + static_cast<size_t>(k)] = offset[k];
            weights[size_t{i} * kTaps + static_cast<size_t>(k)] = weight[k];
        }
    }
};

struct AreaKernels {
    void (*filterRow)(const TapPlan& plan, const BYTE* row, uint16_t* out);
    void (*combineRows)(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2,
                        const int32_t (&w)[3], size_t count, BYTE* out);
    void (*blendRows)(const BYTE* r0, const BYTE* r1, const BYTE* r2, const int32_t (&w)[3],
                      size_t count, uint16_t* out);
    void (*filterSamples)(const TapPlan& plan, const uint16_t* samples, BYTE* out);
    // Build what filterRow and filterSamples need beyond the plan; false when memory is short.
    bool (*prepareRows)(TapPlan& plan);
    bool (*prepareSamples)(TapPlan& plan);
};

// The kernels of the active CPU level (see ipm/simd/cpu.h); every level gives the same bytes.
AreaKernels selectAreaKernels();

// floor(value / 10000) kept in 0 ... 255: the last step of every area scaler.
inline BYTE areaByte(int32_t value) {
    if (value < 0)
        return 0;
    if (value > 2550000)
        return 255;
    return static_cast<BYTE>(value / 10000);
}

namespace area_portable {
void filterRow(const TapPlan& plan, const BYTE* row, uint16_t* out);
void combineRows(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const int32_t (&w)[3],
                 size_t count, BYTE* out);
void blendRows(const BYTE* r0, const BYTE* r1, const BYTE* r2, const int32_t (&w)[3], size_t count,
               uint16_t* out);
void filterSamples(const TapPlan& plan, const uint16_t* samples, BYTE* out);
bool prepare(TapPlan& plan);
}  // namespace area_portable

namespace area_avx512 {
// Needs kAvx512Vbmi.
AreaKernels kernels();
}  // namespace area_avx512

}  // namespace kvarn::ipm
