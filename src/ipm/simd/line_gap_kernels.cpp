// The line gap's pixel loops on Highway, one source for every target: each vector of output
// bytes takes its red, green and blue samples from their own lines by two blends, or one line's
// samples of one colour are blended into another line. Byte k of a vector that starts at a byte
// offset o is sample (o + k) % 3; the masks of the three phases are made once a call. The last
// vector of a line is placed to end on its last byte (rewriting a few bytes with the same
// values), so there is no tail loop; lines shorter than a vector take the portable loop. The
// scalar target runs the portable loop: its emulated blends are ten times slower.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/line_gap_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/filters/line_gap.h"

HWY_BEFORE_NAMESPACE();
namespace kvarn::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr bool kEmulated = HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR;

using Bytes = hn::ScalableTag<uint8_t>;
using ByteMask = hn::Mask<Bytes>;

// masks[p][s]: the lanes holding sample s in a vector that starts at a byte offset o, o % 3 = p.
struct PhaseMasks {
    ByteMask sample[3][3];
};

PhaseMasks phaseMasks(Bytes d) {
    HWY_ALIGN uint8_t samples[HWY_MAX_BYTES + 2];
    for (size_t k = 0; k < sizeof samples; ++k)
        samples[k] = static_cast<uint8_t>(k % 3);
    PhaseMasks masks;
    for (size_t p = 0; p < 3; ++p) {
        const auto v = hn::LoadU(d, samples + p);
        for (size_t s = 0; s < 3; ++s)
            masks.sample[p][s] = hn::Eq(v, hn::Set(d, static_cast<uint8_t>(s)));
    }
    return masks;
}

void DegapLine(const BYTE* red, const BYTE* green, const BYTE* blue, BYTE* out, size_t pixels) {
    const Bytes d;
    const size_t n = hn::Lanes(d), bytes = 3 * pixels;
    if (kEmulated || bytes < n)
        return ipm::degapLinePortable(red, green, blue, out, pixels);
    const PhaseMasks masks = phaseMasks(d);
    const auto degap = [&](size_t i) {
        const ByteMask* m = masks.sample[i % 3];
        const auto rg = hn::IfThenElse(m[1], hn::LoadU(d, green + i), hn::LoadU(d, red + i));
        hn::StoreU(hn::IfThenElse(m[2], hn::LoadU(d, blue + i), rg), d, out + i);
    };
    size_t i = 0;
    for (; i + n <= bytes; i += n)
        degap(i);
    if (i < bytes)
        degap(bytes - n);
}

void MergeSamples(const BYTE* in, BYTE* out, size_t pixels, unsigned sample) {
    const Bytes d;
    const size_t n = hn::Lanes(d), bytes = 3 * pixels;
    if (kEmulated || bytes < n)
        return ipm::mergeSamplesPortable(in, out, pixels, sample);
    const PhaseMasks masks = phaseMasks(d);
    const auto merge = [&](size_t i) {
        const ByteMask m = masks.sample[i % 3][sample];
        hn::StoreU(hn::IfThenElse(m, hn::LoadU(d, in + i), hn::LoadU(d, out + i)), d, out + i);
    };
    size_t i = 0;
    for (; i + n <= bytes; i += n)
        merge(i);
    if (i < bytes)
        merge(bytes - n);
}

}  // namespace kvarn::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "ipm/simd/dispatch.h"

namespace kvarn::simd {
HWY_EXPORT(DegapLine);
HWY_EXPORT(MergeSamples);
}  // namespace kvarn::simd

namespace kvarn::ipm {

DegapLine selectDegapLine() {
    return simd::chooseKernel(simd::HWY_DISPATCH_TABLE(DegapLine), simd::activeCpuLevel());
}

MergeSamples selectMergeSamples() {
    return simd::chooseKernel(simd::HWY_DISPATCH_TABLE(MergeSamples), simd::activeCpuLevel());
}

}  // namespace kvarn::ipm
#endif  // HWY_ONCE
