// Filters on a 300 dpi US letter page (2550 x 3300), pulled 64 lines a call with the trace off,
// beside a memcpy of the same bytes. Each filter family may add its benchmarks in a file of its
// own in this program (see page_bench.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "page_bench.h"

#include "ipm/filters/bitonal.h"
#include "ipm/filters/table_lookup.h"
#include "ipm/simd/cpu.h"

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;
using kvarn::simd::CpuLevel;
using kvarn::simd::ScopedCpuLevel;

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

// The peer of the table lookups: a plain C loop over 256-entry tables, byte c of every pixel
// through table c.
template <DWORD kBytesPerPixel>
void BM_PlainLookup(benchmark::State& state) {
    const std::vector<BYTE> table = randomBytes(256 * kBytesPerPixel);
    std::vector<BYTE> page = randomBytes(size_t{kWidth} * kBytesPerPixel * kHeight);
    for (auto _ : state) {
        BYTE* p = page.data();
        for (size_t i = 0; i < page.size(); i += kBytesPerPixel) {
            for (DWORD c = 0; c < kBytesPerPixel; ++c)
                p[i + c] = table[256 * c + p[i + c]];
        }
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    reportInput(state, page.size());
}
BENCHMARK(BM_PlainLookup<1>)->Name("plain-lut/gray");
BENCHMARK(BM_PlainLookup<3>)->Name("plain-lut/colour");

// The filters below choose their kernel in initialize(), for `level`.
template <class Filter, DWORD kBytesPerPixel>
void BM_TableLookup(benchmark::State& state, CpuLevel level) {
    const DWORD lineSize = kWidth * kBytesPerPixel;
    PageSource source(kWidth, lineSize);
    std::vector<BYTE> table = randomBytes(256 * kBytesPerPixel);
    std::vector<BYTE> page = randomBytes(size_t{lineSize} * kHeight);
    Filter filter;
    filter.setImageSource(&source);
    filter.setParameters(table.data());
    {
        ScopedCpuLevel forced(level);
        filter.initialize();
    }
    for (auto _ : state)
        pullPage(filter, page);
    reportInput(state, page.size());
}

void BM_BitonalReverse(benchmark::State& state, CpuLevel level) {
    const DWORD lineSize = (kWidth + 7) / 8;
    PageSource source(kWidth, lineSize);
    std::vector<BYTE> page = randomBytes(size_t{lineSize} * kHeight);
    CIpmBitonalReverse filter;
    filter.setImageSource(&source);
    {
        ScopedCpuLevel forced(level);
        filter.initialize();
    }
    for (auto _ : state)
        pullPage(filter, page);
    reportInput(state, page.size());
}

void BM_GrayToBitonal(benchmark::State& state, CpuLevel level) {
    PageSource source(kWidth, kWidth);
    std::vector<BYTE> page(size_t{(kWidth + 7) / 8} * kHeight);
    CIpmGrayToBitonal filter;
    filter.setImageSource(&source);
    filter.setParameters();
    {
        ScopedCpuLevel forced(level);
        filter.initialize();
    }
    for (auto _ : state)
        pullPage(filter, page);
    reportInput(state, size_t{kWidth} * kHeight);
}

// `name` runs the fastest kernel of this processor; "<name>/<level>" each lower level in turn,
// for the figures of processors without the newest instructions.
void registerAtEveryLevel(const std::string& name, void (*bench)(benchmark::State&, CpuLevel)) {
    const CpuLevel detected = kvarn::simd::detectedCpuLevel();
    benchmark::RegisterBenchmark(name.c_str(), bench, detected);
    for (CpuLevel level : kvarn::simd::availableCpuLevels()) {
        if (level != detected) {
            const std::string levelName = name + "/" + kvarn::simd::cpuLevelName(level);
            benchmark::RegisterBenchmark(levelName.c_str(), bench, level);
        }
    }
}

const bool kFilterBenchmarks = [] {
    registerAtEveryLevel("CIpmTableLookupG/gray", BM_TableLookup<CIpmTableLookupG, 1>);
    registerAtEveryLevel("CIpmTableLookupC/colour", BM_TableLookup<CIpmTableLookupC, 3>);
    registerAtEveryLevel("CIpmBitonalReverse/bitonal", BM_BitonalReverse);
    registerAtEveryLevel("CIpmGrayToBitonal/gray", BM_GrayToBitonal);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
