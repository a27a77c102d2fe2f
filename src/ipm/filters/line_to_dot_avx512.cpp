// AVX-512 (BW, VBMI) forms of the plane conversions: 64 pixels a step, each of the three output
// registers made by one two-register byte permute and one masked permute of the third.
#include "ipm/filters/line_to_dot.h"

#include <algorithm>

#if defined(__x86_64__)
// GCC 12 warns of the undefined pass-through values inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define KVARN_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#endif

namespace kvarn::ipm {

#if defined(__x86_64__)

namespace {

// For output register v of a step: byte indices into the first two input registers, the bytes
// taken from the third instead, and their indices there.
struct Shuffle {
    alignas(64) BYTE pair[3][64];
    alignas(64) BYTE third[3][64];
    __mmask64 fromThird[3];
};

// Planes to pixels: output byte T = 64 v + t is sample T % 3 of pixel T / 3, found in plane
// register T % 3 at T / 3.
Shuffle toPixels() {
    Shuffle s{};
    for (unsigned v = 0; v < 3; ++v) {
        for (unsigned t = 0; t < 64; ++t) {
            const unsigned T = 64 * v + t, pixel = T / 3, plane = T % 3;
            s.pair[v][t] = static_cast<BYTE>(plane == 1 ? 64 + pixel : pixel);
            s.third[v][t] = static_cast<BYTE>(pixel);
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
            s.pair[v][t] = static_cast<BYTE>(T < 128 ? T : 0);
            s.third[v][t] = static_cast<BYTE>(T >= 128 ? T - 128 : 0);
            if (T >= 128)
                s.fromThird[v] |= __mmask64{1} << t;
        }
    }
    return s;
}

const Shuffle kToPixels = toPixels();
const Shuffle kToPlanes = toPlanes();

KVARN_VBMI inline __mmask64 firstBytes(size_t n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

KVARN_VBMI inline __m512i shuffled(const Shuffle& s, unsigned v, __m512i a, __m512i b, __m512i c) {
    const __m512i pair = _mm512_permutex2var_epi8(a, _mm512_load_si512(s.pair[v]), b);
    return _mm512_mask_permutexvar_epi8(pair, s.fromThird[v], _mm512_load_si512(s.third[v]), c);
}

KVARN_VBMI void planesToPixelsAvx512(const BYTE* planes, BYTE* pixels, size_t width) {
    const BYTE* second = planes + width;
    const BYTE* third = planes + 2 * width;
    size_t j = 0;
    for (; j + 64 <= width; j += 64) {
        const __m512i a = _mm512_loadu_si512(planes + j);
        const __m512i b = _mm512_loadu_si512(second + j);
        const __m512i c = _mm512_loadu_si512(third + j);
        BYTE* out = pixels + 3 * j;
        _mm512_storeu_si512(out, shuffled(kToPixels, 0, a, b, c));
        _mm512_storeu_si512(out + 64, shuffled(kToPixels, 1, a, b, c));
        _mm512_storeu_si512(out + 128, shuffled(kToPixels, 2, a, b, c));
    }
    if (j == width)
        return;
    const size_t n = width - j;
    const __mmask64 m = firstBytes(n);
    const __m512i a = _mm512_maskz_loadu_epi8(m, planes + j);
    const __m512i b = _mm512_maskz_loadu_epi8(m, second + j);
    const __m512i c = _mm512_maskz_loadu_epi8(m, third + j);
    BYTE* out = pixels + 3 * j;
    for (unsigned v = 0; v < 3 && 3 * n > size_t{v} * 64; ++v) {
        _mm512_mask_storeu_epi8(out + size_t{v} * 64, firstBytes(3 * n - size_t{v} * 64),
                                shuffled(kToPixels, v, a, b, c));
    }
}

KVARN_VBMI void pixelsToPlanesAvx512(const BYTE* pixels, BYTE* planes, size_t width) {
    BYTE* first = planes;
    BYTE* second = planes + width;
    BYTE* third = planes + 2 * width;
    size_t j = 0;
    for (; j + 64 <= width; j += 64) {
        const BYTE* in = pixels + 3 * j;
        const __m512i a = _mm512_loadu_si512(in);
        const __m512i b = _mm512_loadu_si512(in + 64);
        const __m512i c = _mm512_loadu_si512(in + 128);
        _mm512_storeu_si512(first + j, shuffled(kToPlanes, 0, a, b, c));
        _mm512_storeu_si512(second + j, shuffled(kToPlanes, 1, a, b, c));
        _mm512_storeu_si512(third + j, shuffled(kToPlanes, 2, a, b, c));
    }
    if (j == width)
        return;
    const size_t n = width - j, bytes = 3 * n;
    const BYTE* in = pixels + 3 * j;
    const __m512i a = _mm512_maskz_loadu_epi8(firstBytes(bytes), in);
    const __m512i b = bytes > 64 ? _mm512_maskz_loadu_epi8(firstBytes(bytes - 64), in + 64) : a;
    const __m512i c = bytes > 128 ? _mm512_maskz_loadu_epi8(firstBytes(bytes - 128), in + 128) : a;
    const __mmask64 m = firstBytes(n);
    _mm512_mask_storeu_epi8(first + j, m, shuffled(kToPlanes, 0, a, b, c));
    _mm512_mask_storeu_epi8(second + j, m, shuffled(kToPlanes, 1, a, b, c));
    _mm512_mask_storeu_epi8(third + j, m, shuffled(kToPlanes, 2, a, b, c));
}

}  // namespace

ConvertLine selectPlanesToPixels() {
    if (simd::cpuLevelActive(simd::CpuLevel::kAvx512Vbmi))
        return planesToPixelsAvx512;
    return planesToPixelsPortable;
}

ConvertLine selectPixelsToPlanes() {
    if (simd::cpuLevelActive(simd::CpuLevel::kAvx512Vbmi))
        return pixelsToPlanesAvx512;
    return pixelsToPlanesPortable;
}

#else

ConvertLine selectPlanesToPixels() {
    return planesToPixelsPortable;
}

ConvertLine selectPixelsToPlanes() {
    return pixelsToPlanesPortable;
}

#endif

}  // namespace kvarn::ipm
