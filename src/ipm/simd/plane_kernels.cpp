// The plane conversions' loops on Highway, one source for every target: a vector of each of the
// three planes interleaved into pixels, or pixels split into a vector of each plane. The last
// step of a line is placed to end on its last pixel (rewriting a few bytes with the same
// values), so there is no tail loop; lines narrower than a vector take the portable loop.
//
// AVX-512 with VBMI makes each output register of 64 pixels with one two-register byte permute
// and one masked permute of the third (0.69 ms a letter page both ways, where Highway's own
// interleave takes 1.05 ms at AVX-512 and 0.77 ms at AVX2); without VBMI, AVX-512 interleaves
// 32 bytes a register.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/plane_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"
#include "ipm/simd/vector_steps-inl.h"

#include "ipm/filters/line_to_dot.h"

KVARN_SIMD_TARGET_BEGIN

#if HWY_TARGET == HWY_AVX3
// Highway's interleave of 64-byte registers is slower than that of 32-byte ones.
using Bytes = hn::CappedTag<uint8_t, 32>;
#else
using Bytes = hn::ScalableTag<uint8_t>;
#endif

#if HWY_TARGET == HWY_AVX3_DL
// For output register v of a step: byte indices into the first two input registers, the bytes
// taken from the third instead, and their indices there.
struct Shuffle {
    alignas(64) uint8_t pair[3][64];
    alignas(64) uint8_t third[3][64];
    __mmask64 fromThird[3];
};

// Planes to pixels: output byte T = 64 v + t is sample T % 3 of pixel T / 3, found in plane
// register T % 3 at T / 3.
Shuffle toPixels() {
    Shuffle s{};
    for (unsigned v = 0; v < 3; ++v) {
        for (unsigned t = 0; t < 64; ++t) {
            const unsigned T = 64 * v + t, pixel = T / 3, plane = T % 3;
            s.pair[v][t] = static_cast<uint8_t>(plane == 1 ? 64 + pixel : pixel);
            s.third[v][t] = static_cast<uint8_t>(pixel);
            if (plane == 2)
                s.fromThird[v] |= __mmask64{1} << t;
        }
    }
    return s;
}

// Pixels to planes: byte t of plane v is byte T = 3 t + v of the three pixel registers.
Shuffle toPlanes() {
    Shuffle s{};
    for (unsigned v = 0; v < 3; ++v) {
        for (unsigned t = 0; t < 64; ++t) {
            const unsigned T = 3 * t + v;
            s.pair[v][t] = static_cast<uint8_t>(T < 128 ? T : 0);
            s.third[v][t] = static_cast<uint8_t>(T >= 128 ? T - 128 : 0);
            if (T >= 128)
                s.fromThird[v] |= __mmask64{1} << t;
        }
    }
    return s;
}

inline __m512i shuffled(const Shuffle& s, unsigned v, __m512i a, __m512i b, __m512i c) {
    const __m512i pair = _mm512_permutex2var_epi8(a, _mm512_load_si512(s.pair[v]), b);
    return _mm512_mask_permutexvar_epi8(pair, s.fromThird[v], _mm512_load_si512(s.third[v]), c);
}

// Three registers of 64 bytes from `from`, `step` bytes apart, permuted by `s` into `to`, `into`
// bytes apart.
inline void permuteStep(const Shuffle& s, const BYTE* from, size_t step, BYTE* to, size_t into) {
    const __m512i a = _mm512_loadu_si512(from);
    const __m512i b = _mm512_loadu_si512(from + step);
    const __m512i c = _mm512_loadu_si512(from + 2 * step);
    for (unsigned v = 0; v < 3; ++v)
        _mm512_storeu_si512(to + v * into, shuffled(s, v, a, b, c));
}
#endif

// A line of `width` pixels by `step` a vector at a time, or by `portable` when it is narrower
// than one vector.
template <class Step>
void convertInSteps(const BYTE* from, BYTE* to, size_t width, ipm::ConvertLine portable,
                    const Step& step) {
    const size_t n = hn::Lanes(Bytes());
    if (width < n)
        return portable(from, to, width);
    stepsEndingOnTheLast(width, n, step);
}

void PlanesToPixels(const BYTE* planes, BYTE* pixels, size_t width) {
#if HWY_TARGET == HWY_AVX3_DL
    static const Shuffle kShuffle = toPixels();
    const auto interleave = [&](size_t j) {
        permuteStep(kShuffle, planes + j, width, pixels + 3 * j, 64);
    };
#else
    const Bytes d;
    const BYTE* second = planes + width;
    const BYTE* third = planes + 2 * width;
    const auto interleave = [&](size_t j) {
        hn::StoreInterleaved3(hn::LoadU(d, planes + j), hn::LoadU(d, second + j),
                              hn::LoadU(d, third + j), d, pixels + 3 * j);
    };
#endif
    convertInSteps(planes, pixels, width, ipm::planesToPixelsPortable, interleave);
}

void PixelsToPlanes(const BYTE* pixels, BYTE* planes, size_t width) {
#if HWY_TARGET == HWY_AVX3_DL
    static const Shuffle kShuffle = toPlanes();
    const auto split = [&](size_t j) {
        permuteStep(kShuffle, pixels + 3 * j, 64, planes + j, width);
    };
#else
    const Bytes d;
    BYTE* second = planes + width;
    BYTE* third = planes + 2 * width;
    const auto split = [&](size_t j) {
        hn::Vec<Bytes> a, b, c;
        hn::LoadInterleaved3(d, pixels + 3 * j, a, b, c);
        hn::StoreU(a, d, planes + j);
        hn::StoreU(b, d, second + j);
        hn::StoreU(c, d, third + j);
    };
#endif
    convertInSteps(pixels, planes, width, ipm::pixelsToPlanesPortable, split);
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::ConvertLine, kvarn::ipm::selectPlanesToPixels,
                   PlanesToPixels)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::ConvertLine, kvarn::ipm::selectPixelsToPlanes,
                   PixelsToPlanes)
#endif  // HWY_ONCE
