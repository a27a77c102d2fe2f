// The colour/gray conversions on a 300 dpi letter page, at every CPU level, beside memcpy of their
// input: colour to gray with the default weights, gray to colour with the default factors,
// bitonal to gray with the default values. Each
// times whole pages, then checks one page of random pixels against a plain loop's.
#include <benchmark/benchmark.h>

#include <vector>

#include "checked_bench.h"

#include "ipm/filters/conversions.h"

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;
using kvarn::simd::CpuLevel;
using kvarn::simd::ScopedCpuLevel;

template <class Filter>
bool startChecked(benchmark::State& state, Filter& filter, CheckedSource& source) {
    filter.uninitialize();
    return succeeded(state, filter.setImageSource(&source), "setImageSource") &&
           succeeded(state, filter.setParameters(), "setParameters") &&
           succeeded(state, filter.initialize(), "initialize");
}

template <class Filter>
void timeAndCheck(benchmark::State& state, CheckedSource& source, const std::vector<BYTE>& input,
                  const std::vector<BYTE>& expected) {
    Filter filter;
    std::vector<BYTE> page(expected.size());
    if (!startChecked(state, filter, source))
        return;
    for (auto _ : state) {
        if (!pullPageChecked(state, filter, page))
            return;
    }
    source.copyFrom(&input);
    if (startChecked(state, filter, source) && pullPageChecked(state, filter, page) &&
        sameBytes(state, page, expected, expected.size()))
        reportInput(state, input.size());
}

void BM_ColorToGray(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    CheckedSource source(kWidth, 3 * kWidth);
    const std::vector<BYTE> input = randomBytes(size_t{3} * kWidth * kHeight);
    std::vector<BYTE> expected(size_t{kWidth} * kHeight);
    for (size_t i = 0; i < expected.size(); ++i) {
        const BYTE* p = input.data() + 3 * i;
        expected[i] = static_cast<BYTE>((76 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
    }
    timeAndCheck<CIpmColorToGray>(state, source, input, expected);
}

void BM_GrayToColor(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    CheckedSource source(kWidth, kWidth);
    const std::vector<BYTE> input = randomBytes(size_t{kWidth} * kHeight);
    std::vector<BYTE> expected(3 * input.size());
    for (size_t i = 0; i < input.size(); ++i)
        expected[3 * i] = expected[3 * i + 1] = expected[3 * i + 2] = input[i];  // factors 256
    timeAndCheck<CIpmGrayToColor>(state, source, input, expected);
}

void BM_BitonalToGray(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    constexpr DWORD kBitonalLine = (kWidth + 7) / 8;
    CheckedSource source(kWidth, kBitonalLine);
    const std::vector<BYTE> input = randomBytes(size_t{kBitonalLine} * kHeight);
    std::vector<BYTE> expected(size_t{kWidth} * kHeight);
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kWidth; ++x) {
            const bool set = (input[y * kBitonalLine + x / 8] >> (7 - x % 8)) & 1;
            expected[y * kWidth + x] = set ? 255 : 0;  // the default values
        }
    }
    timeAndCheck<CIpmBitonalToGray>(state, source, input, expected);
}

const bool kConversionBenchmarks = [] {
    registerAtEveryLevel("CIpmColorToGray/colour", BM_ColorToGray);
    registerAtEveryLevel("CIpmGrayToColor/gray", BM_GrayToColor);
    registerAtEveryLevel("CIpmBitonalToGray/bitonal", BM_BitonalToGray);
    return true;
}();

}  // namespace
