// The colour-path filters on a 300 dpi letter page, beside memcpy/colour: line gap (G = 8),
// planes to pixels and back, and byte handling cutting 12 bytes of padding from each line.
// Each page is a fresh initialize (not timed) and a full pull (timed).
#include <benchmark/benchmark.h>

#include <vector>

#include "page_bench.h"

#include "ipm/filters/byte_handling.h"
#include "ipm/filters/line_gap.h"
#include "ipm/filters/line_to_dot.h"

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;

constexpr DWORD kColourLine = 3 * kWidth;

template <class Filter>
void pullPages(benchmark::State& state, Filter& filter, IIpmImageSource& source,
               size_t inputBytes) {
    std::vector<BYTE> page(size_t{kColourLine} * kHeight);
    for (auto _ : state) {
        state.PauseTiming();
        filter.uninitialize();
        filter.setImageSource(&source);
        filter.initialize();
        state.ResumeTiming();
        pullPage(filter, page);
    }
    reportInput(state, inputBytes);
}

void BM_LineGap(benchmark::State& state) {
    constexpr DWORD kGap = 8;
    PageSource source(kWidth, kColourLine, kHeight + kGap);
    CIpmLineGap filter;
    filter.setParameters(kGap);
    pullPages(state, filter, source, size_t{kColourLine} * (kHeight + kGap));
}
BENCHMARK(BM_LineGap)->Name("CIpmLineGap/colour");

template <class Filter>
void BM_PlaneConversion(benchmark::State& state) {
    PageSource source(kWidth, kColourLine);
    Filter filter;
    filter.setParameters();
    pullPages(state, filter, source, size_t{kColourLine} * kHeight);
}
BENCHMARK(BM_PlaneConversion<CIpmLineToDot>)->Name("CIpmLineToDot/colour");
BENCHMARK(BM_PlaneConversion<CIpmDotToLine>)->Name("CIpmDotToLine/colour");

void BM_ByteHandling(benchmark::State& state) {
    constexpr DWORD kPadded = kColourLine + 12;
    PageSource source(kWidth, kPadded);
    CIpmByteHandling filter;
    filter.setParameters(static_cast<LONG>(kColourLine), CIpmByteHandling::kPlaneMode, 0);
    pullPages(state, filter, source, size_t{kPadded} * kHeight);
}
BENCHMARK(BM_ByteHandling)->Name("CIpmByteHandling/colour");

}  // namespace
