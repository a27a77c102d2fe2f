// What the filter benchmarks share: the 300 dpi US letter page (2550 x 3300), a first stage that
// costs nothing, random page bytes and the pull of a whole page 64 lines a call with the trace off.
// Throughput is reported in bytes of filter input a second ("input").
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

#include "kvarn/ipm.h"

namespace kvarn::bench {

constexpr DWORD kWidth = 2550;
constexpr DWORD kHeight = 3300;
constexpr DWORD kLinesPerCall = 64;

// A first stage that leaves the caller's buffer as it is, so that only the filter is measured.
class PageSource final : public IIpmImageSource {
  public:
    PageSource(DWORD width, DWORD lineSize, DWORD height = kHeight)
        : m_width(width), m_lineSize(lineSize), m_height(height) {}
    HRESULT initialize() override { return S_OK; }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return m_height; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_lineSize; }
    HRESULT getLinesData(DWORD nLine, BYTE*, DWORD* lpdwResult) override {
        *lpdwResult = nLine * m_lineSize;
        return S_OK;
    }

  private:
    DWORD m_width;
    DWORD m_lineSize;
    DWORD m_height;
};

inline std::vector<BYTE> randomBytes(size_t n) {
    std::mt19937 rng(1);
    std::vector<BYTE> bytes(n);
    for (BYTE& b : bytes)
        b = static_cast<BYTE>(rng());
    return bytes;
}

inline void reportInput(benchmark::State& state, size_t pageBytes) {
    // Shown as input=<n>G/s, M/s ... in powers of 1000.
    state.counters["input"] =
        benchmark::Counter(static_cast<double>(pageBytes) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}

// Every output line of `filter`, 64 a call, landing in `page` (which holds at least the output
// height at the filter's stride).
inline void pullPage(IIpmImageSource& filter, std::vector<BYTE>& page) {
    const DWORD stride = filter.getLineBufferSize();
    const DWORD height = filter.getImageHeight();
    for (DWORD y = 0; y < height; y += kLinesPerCall) {
        const DWORD n = std::min(kLinesPerCall, height - y);
        DWORD result = 0;
        filter.getLinesData(n, page.data() + size_t{y} * stride, &result);
    }
    benchmark::DoNotOptimize(page.data());
    benchmark::ClobberMemory();
}

}  // namespace kvarn::bench
