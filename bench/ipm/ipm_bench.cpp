// Filters on a 300 dpi US letter page (2550 x 3300), pulled 64 lines a call with the trace off,
// beside a memcpy of the same bytes. Each filter family may add its benchmarks in a file of its
// own in this program (see page_bench.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "checked_bench.h"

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

// The filters below choose their kernel in initialize(), for `level`. Each times whole pages,
// then checks one page of random bytes against a plain loop's.
template <class Filter>
bool startChecked(benchmark::State& state, Filter& filter, CheckedSource& source) {
    filter.uninitialize();
    return succeeded(state, filter.setImageSource(&source), "setImageSource") &&
           succeeded(state, filter.initialize(), "initialize");
}

template <class Filter>
void timeAndCheck(benchmark::State& state, Filter& filter, CheckedSource& source,
                  std::vector<BYTE>& page, const std::vector<BYTE>& input,
                  const std::vector<BYTE>& expected) {
    if (!startChecked(state, filter, source))
        return;
    for (auto _ : state) {
        if (!pullPageChecked(state, filter, page))
            return;
    }
    source.copyFrom(&input);
    if (startChecked(state, filter, source) && pullPageChecked(state, filter, page))
        sameBytes(state, page, expected, expected.size());
}

template <class Filter, DWORD kBytesPerPixel>
void BM_TableLookup(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    const DWORD lineSize = kWidth * kBytesPerPixel;
    CheckedSource source(kWidth, lineSize);
    std::vector<BYTE> table = randomBytes(256 * kBytesPerPixel);
    std::vector<BYTE> page = randomBytes(size_t{lineSize} * kHeight);
    Filter filter;
    filter.setParameters(table.data());
    const std::vector<BYTE> input = randomBytes(page.size());
    std::vector<BYTE> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i)
        expected[i] = table[256 * (i % kBytesPerPixel) + input[i]];
    timeAndCheck(state, filter, source, page, input, expected);
    reportInput(state, page.size());
}

void BM_BitonalReverse(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    const DWORD lineSize = (kWidth + 7) / 8;
    CheckedSource source(kWidth, lineSize);
    std::vector<BYTE> page = randomBytes(size_t{lineSize} * kHeight);
    CIpmBitonalReverse filter;
    const std::vector<BYTE> input = randomBytes(page.size());
    std::vector<BYTE> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i)
        expected[i] = static_cast<BYTE>(~input[i]);
    timeAndCheck(state, filter, source, page, input, expected);
    reportInput(state, page.size());
}

void BM_GrayToBitonal(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    constexpr DWORD kBitonalLine = (kWidth + 7) / 8;
    CheckedSource source(kWidth, kWidth);
    std::vector<BYTE> page(size_t{kBitonalLine} * kHeight);
    CIpmGrayToBitonal filter;
    filter.setParameters();
    const std::vector<BYTE> input = randomBytes(size_t{kWidth} * kHeight);
    std::vector<BYTE> expected(page.size());
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kWidth; ++x) {
            if (input[y * kWidth + x] >= 128)
                expected[y * kBitonalLine + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
        }
    }
    timeAndCheck(state, filter, source, page, input, expected);
    reportInput(state, size_t{kWidth} * kHeight);
}

// The peers at every level beside ours (levels.h); they have no optimizations to switch off.
const bool kPeers = [] {
    const auto nothingToSwitch = [](bool) {};
    registerPeer("memcpy/bitonal", BM_Memcpy<(kWidth + 7) / 8>, nothingToSwitch);
    registerPeer("memcpy/gray", BM_Memcpy<kWidth>, nothingToSwitch);
    registerPeer("memcpy/colour", BM_Memcpy<3 * kWidth>, nothingToSwitch);
    registerPeer("plain-lut/gray", BM_PlainLookup<1>, nothingToSwitch);
    registerPeer("plain-lut/colour", BM_PlainLookup<3>, nothingToSwitch);
    return true;
}();

const bool kFilterBenchmarks = [] {
    registerAtEveryLevel("CIpmTableLookupG/gray", BM_TableLookup<CIpmTableLookupG, 1>);
    registerAtEveryLevel("CIpmTableLookupC/colour", BM_TableLookup<CIpmTableLookupC, 3>);
    registerAtEveryLevel("CIpmBitonalReverse/bitonal", BM_BitonalReverse);
    registerAtEveryLevel("CIpmGrayToBitonal/gray", BM_GrayToBitonal);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
