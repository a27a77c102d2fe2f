// The line gap's pixel loops on Highway, one source for every target: each vector of output
// bytes takes its red, green and blue samples from their own lines by two blends, or one line's
// samples of one colour are blended into another line. Byte k of a vector that starts at a byte
// offset o is sample (o + k) % 3, compared from a pattern loaded at o % 3. The last
// vector of a line is placed to end on its last byte (rewriting a few bytes with the same
// values), so there is no tail loop; lines shorter than a vector take the portable loop. The
// scalar target runs the portable loop: its emulated blends are ten times slower.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/line_gap_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"
#include "ipm/simd/vector_steps-inl.h"

#include "ipm/filters/line_gap.h"

KVARN_SIMD_TARGET_BEGIN

constexpr bool kEmulated = HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR;

using Bytes = hn::ScalableTag<uint8_t>;
// Byte k of `kSamples` + p is sample (p + k) % 3: loaded at o % 3, the samples of a vector that
// starts at a byte offset o.
struct SamplePattern {
    HWY_ALIGN uint8_t samples[HWY_MAX_BYTES + 2];
    SamplePattern() {
        for (size_t k = 0; k < sizeof samples; ++k)
            samples[k] = static_cast<uint8_t>(k % 3);
    }
};
const SamplePattern kPattern;

inline hn::Vec<Bytes> samplesAt(Bytes d, size_t offset) {
    return hn::LoadU(d, kPattern.samples + offset % 3);
}

void DegapLine(const BYTE* red, const BYTE* green, const BYTE* blue, BYTE* out, size_t pixels) {
    const Bytes d;
    const size_t n = hn::Lanes(d), bytes = 3 * pixels;
    if (kEmulated || bytes < n)
        return ipm::degapLinePortable(red, green, blue, out, pixels);
    const auto one = hn::Set(d, 1), two = hn::Set(d, 2);
    const auto degap = [&](size_t i) {
        const auto samples = samplesAt(d, i);
        const auto rg =
            hn::IfThenElse(hn::Eq(samples, one), hn::LoadU(d, green + i), hn::LoadU(d, red + i));
        hn::StoreU(hn::IfThenElse(hn::Eq(samples, two), hn::LoadU(d, blue + i), rg), d, out + i);
    };
    stepsEndingOnTheLast(bytes, n, degap);
}

void MergeSamples(const BYTE* in, BYTE* out, size_t pixels, unsigned sample) {
    const Bytes d;
    const size_t n = hn::Lanes(d), bytes = 3 * pixels;
    if (kEmulated || bytes < n)
        return ipm::mergeSamplesPortable(in, out, pixels, sample);
    const auto wanted = hn::Set(d, static_cast<uint8_t>(sample));
    const auto merge = [&](size_t i) {
        const auto m = hn::Eq(samplesAt(d, i), wanted);
        hn::StoreU(hn::IfThenElse(m, hn::LoadU(d, in + i), hn::LoadU(d, out + i)), d, out + i);
    };
    stepsEndingOnTheLast(bytes, n, merge);
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::DegapLine, kvarn::ipm::selectDegapLine, DegapLine)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::MergeSamples, kvarn::ipm::selectMergeSamples,
                   MergeSamples)
#endif  // HWY_ONCE
