// AVX-512 (BW) form of the line gap's pixel loop: each 64-byte block of output takes its red,
// green and blue samples from three lines by two masked blends; the masks repeat every three
// blocks, as 64 leaves 1 over 3.
#include "ipm/filters/line_gap.h"

#if defined(__x86_64__)
// GCC 12 warns of the undefined pass-through values inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define KVARN_BW __attribute__((target("avx512f,avx512bw")))
#endif

namespace kvarn::ipm {

#if defined(__x86_64__)

namespace {

struct SampleMasks {
    __mmask64 green[3];
    __mmask64 blue[3];
};

// Byte k of a block that starts at a byte offset o with o % 3 = phase is sample (phase + k) % 3.
SampleMasks sampleMasks() {
    SampleMasks masks{};
    for (unsigned phase = 0; phase < 3; ++phase) {
        for (unsigned k = 0; k < 64; ++k) {
            const unsigned sample = (phase + k) % 3;
            if (sample == 1)
                masks.green[phase] |= __mmask64{1} << k;
            if (sample == 2)
                masks.blue[phase] |= __mmask64{1} << k;
        }
    }
    return masks;
}

const SampleMasks kMasks = sampleMasks();

KVARN_BW inline __m512i degapBlock(__m512i r, __m512i g, __m512i b, unsigned phase) {
    return _mm512_mask_blend_epi8(kMasks.blue[phase],
                                  _mm512_mask_blend_epi8(kMasks.green[phase], r, g), b);
}

KVARN_BW void degapLineAvx512(const BYTE* red, const BYTE* green, const BYTE* blue, BYTE* out,
                              size_t pixels) {
    const size_t bytes = 3 * pixels;
    size_t i = 0;
    unsigned phase = 0;
    for (; i + 64 <= bytes; i += 64, phase = phase == 2 ? 0 : phase + 1) {
        _mm512_storeu_si512(out + i,
                            degapBlock(_mm512_loadu_si512(red + i), _mm512_loadu_si512(green + i),
                                       _mm512_loadu_si512(blue + i), phase));
    }
    if (i < bytes) {
        const __mmask64 m = (__mmask64{1} << (bytes - i)) - 1;
        _mm512_mask_storeu_epi8(
            out + i, m,
            degapBlock(_mm512_maskz_loadu_epi8(m, red + i), _mm512_maskz_loadu_epi8(m, green + i),
                       _mm512_maskz_loadu_epi8(m, blue + i), phase));
    }
}

}  // namespace

DegapLine selectDegapLine() {
    if (simd::cpuLevelActive(simd::CpuLevel::kAvx512Bw))
        return degapLineAvx512;
    return degapLinePortable;
}

#else

DegapLine selectDegapLine() {
    return degapLinePortable;
}

#endif

}  // namespace kvarn::ipm
