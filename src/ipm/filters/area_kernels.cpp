/*
 * Holds the portable loops of the area scalers, the memory handling of their tap plans and the
 * choice between these loops and the AVX-512 set. A plan is allocated, filled through set, handed
 * to the chosen set's prepare function and then read for each line.
 */
#include "ipm/filters/area_kernels.h"

#include "ipm/simd/cpu.h"

namespace kvarn::ipm {

// Dropping the vector tables matters when a plan is reused: with vectorChunks at 0 the vector
// kernels fall back to the portable loop until a prepare function builds tables for the new taps.
bool TapPlan::allocate(uint32_t outputSamples, uint32_t sourceLineSamples) {
    samples = outputSamples;
    sourceSamples = sourceLineSamples;
    vectorTables.release();
    vectorStarts.release();
    vectorChunk = 0;
    vectorChunks = 0;
    return offsets.allocate(size_t{outputSamples} * kTaps) &&
           weights.allocate(size_t{outputSamples} * kTaps);
}

void TapPlan::release() {
    offsets.release();
    weights.release();
    vectorTables.release();
    vectorStarts.release();
    samples = 0;
    sourceSamples = 0;
    vectorChunk = 0;
    vectorChunks = 0;
}

namespace area_portable {

// Weights 50, 30, 20 on bytes 200, 100, 50 give 10000 + 3000 + 1000 = 14000, a value in hundredths
// that is not divided yet.
void filterRow(const TapPlan& plan, const BYTE* row, uint16_t* out) {
    const uint32_t* offset = plan.offsets.data();
    const uint8_t* weight = plan.weights.data();
    for (uint32_t i = 0; i < plan.samples; ++i, offset += 3, weight += 3) {
        out[i] = static_cast<uint16_t>(weight[0] * row[offset[0]] + weight[1] * row[offset[1]] +
                                       weight[2] * row[offset[2]]);
    }
}

// Divides once, at the end: weights 25, 50, 25 on 10000, 20000, 10000 sum to 1,500,000, giving
// byte 150.
void combineRows(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const int32_t (&w)[3],
                 size_t count, BYTE* out) {
    for (size_t i = 0; i < count; ++i)
        out[i] = areaByte(w[0] * r0[i] + w[1] * r1[i] + w[2] * r2[i]);
}

void blendRows(const BYTE* r0, const BYTE* r1, const BYTE* r2, const int32_t (&w)[3], size_t count,
               uint16_t* out) {
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint16_t>(w[0] * r0[i] + w[1] * r1[i] + w[2] * r2[i]);
}

void filterSamples(const TapPlan& plan, const uint16_t* samples, BYTE* out) {
    const uint32_t* offset = plan.offsets.data();
    const uint8_t* weight = plan.weights.data();
    for (uint32_t i = 0; i < plan.samples; ++i, offset += 3, weight += 3) {
        out[i] = areaByte(weight[0] * samples[offset[0]] + weight[1] * samples[offset[1]] +
                          weight[2] * samples[offset[2]]);
    }
}

// Leaves vectorChunks at 0, since the portable loops read the offsets and weights directly.
bool prepare(TapPlan&) {
    return true;
}

}  // namespace area_portable

AreaKernels selectAreaKernels() {
    if (simd::cpuLevelActive(simd::CpuLevel::kAvx512Vbmi))
        return area_avx512::kernels();
    return {area_portable::filterRow,     area_portable::combineRows, area_portable::blendRows,
            area_portable::filterSamples, area_portable::prepare,     area_portable::prepare};
}

}  // namespace kvarn::ipm
