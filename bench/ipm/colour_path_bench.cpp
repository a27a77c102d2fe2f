// The colour-path filters on a 300 dpi letter page, at every CPU level, beside memcpy/colour:
// line gap (G = 8) removed and made, planes to pixels and back, and byte handling cutting 12
// bytes of padding from each plane-by-plane line. Each page is a fresh initialize (not timed)
// and a full pull (timed); after the timed pages one page of random pixels is checked against a
// plain loop's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "checked_bench.h"

#include "ipm/filters/byte_handling.h"
#include "ipm/filters/line_gap.h"
#include "ipm/filters/line_to_dot.h"

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;
using kvarn::simd::CpuLevel;
using kvarn::simd::ScopedCpuLevel;

constexpr DWORD kColourLine = 3 * kWidth;
constexpr DWORD kGap = 8;

// A fresh initialize of `filter` on `source`.
template <class Filter>
bool restart(benchmark::State& state, Filter& filter, IIpmImageSource& source) {
    filter.uninitialize();
    return succeeded(state, filter.setImageSource(&source), "setImageSource") &&
           succeeded(state, filter.initialize(), "initialize");
}

// Whole pages of `filter` timed on `source`, then one page of `input` compared with `expected`.
template <class Filter>
void timeAndCheck(benchmark::State& state, Filter& filter, CheckedSource& source,
                  const std::vector<BYTE>& input, const std::vector<BYTE>& expected) {
    std::vector<BYTE> page(expected.size());
    for (auto _ : state) {
        state.PauseTiming();
        const bool started = restart(state, filter, source);
        state.ResumeTiming();
        if (!started || !pullPageChecked(state, filter, page))
            return;
    }
    source.copyFrom(&input);
    if (!restart(state, filter, source) || !pullPageChecked(state, filter, page) ||
        !sameBytes(state, page, expected, expected.size()))
        return;
    reportInput(state, input.size());
}

// Sample c of output pixel x on line y from source line y + shift[c] (0 outside the source).
std::vector<BYTE> shiftedSamples(const std::vector<BYTE>& in, DWORD inHeight, DWORD outHeight,
                                 const int64_t (&shift)[3]) {
    std::vector<BYTE> out(size_t{kColourLine} * outHeight);
    for (DWORD y = 0; y < outHeight; ++y) {
        for (DWORD b = 0; b < kColourLine; ++b) {
            const int64_t from = int64_t{y} + shift[b % 3];
            out[size_t{y} * kColourLine + b] =
                from >= 0 && from < inHeight ? in[size_t(from) * kColourLine + b] : 0;
        }
    }
    return out;
}

void BM_LineGap(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    CheckedSource source(kWidth, kColourLine, kHeight + kGap);
    CIpmLineGap filter;
    filter.setParameters(kGap);
    const std::vector<BYTE> input = randomBytes(size_t{kColourLine} * (kHeight + kGap));
    const int64_t shift[3] = {0, kGap / 2, kGap};
    timeAndCheck(state, filter, source, input,
                 shiftedSamples(input, kHeight + kGap, kHeight, shift));
}

void BM_LineGapMake(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    CheckedSource source(kWidth, kColourLine, kHeight);
    CIpmLineGapMake filter;
    filter.setParameters(kGap);
    const std::vector<BYTE> input = randomBytes(size_t{kColourLine} * kHeight);
    const int64_t shift[3] = {0, -int64_t{kGap / 2}, -int64_t{kGap}};
    timeAndCheck(state, filter, source, input,
                 shiftedSamples(input, kHeight, kHeight + kGap, shift));
}

// Each line from planes (W first samples, W second, W third) to pixels, or back.
std::vector<BYTE> planeConverted(const std::vector<BYTE>& in, bool toPixels) {
    std::vector<BYTE> out(in.size());
    for (size_t line = 0; line < in.size(); line += kColourLine) {
        for (size_t x = 0; x < kWidth; ++x) {
            for (size_t c = 0; c < 3; ++c) {
                const size_t plane = line + c * kWidth + x, pixel = line + 3 * x + c;
                out[toPixels ? pixel : plane] = in[toPixels ? plane : pixel];
            }
        }
    }
    return out;
}

template <class Filter>
void BM_PlaneConversion(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    CheckedSource source(kWidth, kColourLine);
    Filter filter;
    filter.setParameters();
    const std::vector<BYTE> input = randomBytes(size_t{kColourLine} * kHeight);
    timeAndCheck(state, filter, source, input,
                 planeConverted(input, std::is_same_v<Filter, CIpmLineToDot>));
}

void BM_ByteHandling(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    constexpr DWORD kPadding = 12;
    constexpr DWORD kPadded = kColourLine + kPadding;
    CheckedSource source(kWidth, kPadded);
    CIpmByteHandling filter;
    filter.setParameters(static_cast<LONG>(kColourLine), CIpmByteHandling::kPlaneMode, 0);
    const std::vector<BYTE> input = randomBytes(size_t{kPadded} * kHeight);
    // Each plane keeps its W bytes; the padding behind each (a third of it) goes.
    std::vector<BYTE> expected(size_t{kColourLine} * kHeight);
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t c = 0; c < 3; ++c) {
            std::memcpy(expected.data() + y * kColourLine + c * kWidth,
                        input.data() + y * kPadded + c * (kWidth + kPadding / 3), kWidth);
        }
    }
    timeAndCheck(state, filter, source, input, expected);
}

const bool kColourPathBenchmarks = [] {
    registerAtEveryLevel("CIpmLineGap/colour", BM_LineGap);
    registerAtEveryLevel("CIpmLineGapMake/colour", BM_LineGapMake);
    registerAtEveryLevel("CIpmLineToDot/colour", BM_PlaneConversion<CIpmLineToDot>);
    registerAtEveryLevel("CIpmDotToLine/colour", BM_PlaneConversion<CIpmDotToLine>);
    registerAtEveryLevel("CIpmByteHandling/colour", BM_ByteHandling);
    return true;
}();

}  // namespace
