// Filters on a 300 dpi US letter page (2550 x 3300), pulled 64 lines a call with the trace off,
// beside a memcpy of the same bytes. Each filter family may add its benchmarks in a file of its
// own in this program (see page_bench.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "page_bench.h"

#include "ipm/filters/bitonal.h"
#include "ipm/filters/table_lookup.h"

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;

// The peer of every filter: the same bytes copied 64 lines at a time.
template <DWORD kLineSize>
void BM_Memcpy(benchmark::State& state) {
    const size_t lineSize = kLineSize;
    const std::vector<BYTE> from = randomBytes(lineSize * kHeight);
    std::vector<BYTE> to(from.size());
    for (auto _ : state) {
        for (DWORD y = 0; y < kHeight; y += kLinesPerCall) {
            const DWORD n = std::min(kLinesPerCall, kHeight - y);
            std::memcpy(to.data() + y * lineSize, from.data() + y * lineSize, n * lineSize);
        }
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    reportInput(state, from.size());
}
BENCHMARK(BM_Memcpy<(kWidth + 7) / 8>)->Name("memcpy/bitonal");
BENCHMARK(BM_Memcpy<kWidth>)->Name("memcpy/gray");
BENCHMARK(BM_Memcpy<3 * kWidth>)->Name("memcpy/colour");

template <class Filter, DWORD kBytesPerPixel>
void BM_TableLookup(benchmark::State& state) {
    const DWORD lineSize = kWidth * kBytesPerPixel;
    PageSource source(kWidth, lineSize);
    std::vector<BYTE> table = randomBytes(256 * kBytesPerPixel);
    std::vector<BYTE> page = randomBytes(size_t{lineSize} * kHeight);
    Filter filter;
    filter.setImageSource(&source);
    filter.setParameters(table.data());
    filter.initialize();
    for (auto _ : state)
        pullPage(filter, page);
    reportInput(state, page.size());
}
BENCHMARK(BM_TableLookup<CIpmTableLookupG, 1>)->Name("CIpmTableLookupG/gray");
BENCHMARK(BM_TableLookup<CIpmTableLookupC, 3>)->Name("CIpmTableLookupC/colour");

void BM_BitonalReverse(benchmark::State& state) {
    const DWORD lineSize = (kWidth + 7) / 8;
    PageSource source(kWidth, lineSize);
    std::vector<BYTE> page = randomBytes(size_t{lineSize} * kHeight);
    CIpmBitonalReverse filter;
    filter.setImageSource(&source);
    filter.initialize();
    for (auto _ : state)
        pullPage(filter, page);
    reportInput(state, page.size());
}
BENCHMARK(BM_BitonalReverse)->Name("CIpmBitonalReverse/bitonal");

void BM_GrayToBitonal(benchmark::State& state) {
    PageSource source(kWidth, kWidth);
    std::vector<BYTE> page(size_t{(kWidth + 7) / 8} * kHeight);
    CIpmGrayToBitonal filter;
    filter.setImageSource(&source);
    filter.setParameters();
    filter.initialize();
    for (auto _ : state)
        pullPage(filter, page);
    reportInput(state, size_t{kWidth} * kHeight);
}
BENCHMARK(BM_GrayToBitonal)->Name("CIpmGrayToBitonal/gray");

}  // namespace

BENCHMARK_MAIN();
