// Filters on a 300 dpi US letter page (2550 x 3300), pulled 64 lines a call with the trace off,
// beside a memcpy of the same bytes. Throughput in bytes of filter input a second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "ipm/filters/bitonal.h"
#include "ipm/filters/table_lookup.h"

namespace {

using namespace kvarn::ipm;

constexpr DWORD kWidth = 2550;
constexpr DWORD kHeight = 3300;
constexpr DWORD kLinesPerCall = 64;

// A first stage that leaves the caller's buffer as it is, so that only the filter is measured.
class PageSource final : public IIpmImageSource {
  public:
    PageSource(DWORD width, DWORD lineSize) : width_(width), lineSize_(lineSize) {}
    HRESULT initialize() override { return S_OK; }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return kHeight; }
    DWORD getImageWidth() override { return width_; }
    DWORD getLineBufferSize() override { return lineSize_; }
    HRESULT getLinesData(DWORD nLine, BYTE*, DWORD* lpdwResult) override {
        *lpdwResult = nLine * lineSize_;
        return S_OK;
    }

  private:
    DWORD width_;
    DWORD lineSize_;
};

std::vector<BYTE> randomBytes(size_t n) {
    std::mt19937 rng(1);
    std::vector<BYTE> bytes(n);
    for (BYTE& b : bytes)
        b = static_cast<BYTE>(rng());
    return bytes;
}

void reportInput(benchmark::State& state, size_t pageBytes) {
    // Shown as input=<n>G/s, M/s ... in powers of 1000.
    state.counters["input"] =
        benchmark::Counter(static_cast<double>(pageBytes) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}

// The whole page through `filter`, its lines landing in `page` (input bytes at the source's
// stride, output at the filter's).
void pullPage(IIpmImageSource& filter, std::vector<BYTE>& page) {
    const DWORD stride = filter.getLineBufferSize();
    for (DWORD y = 0; y < kHeight; y += kLinesPerCall) {
        const DWORD n = std::min(kLinesPerCall, kHeight - y);
        DWORD result = 0;
        filter.getLinesData(n, page.data() + size_t{y} * stride, &result);
    }
    benchmark::DoNotOptimize(page.data());
    benchmark::ClobberMemory();
}

void BM_Memcpy(benchmark::State& state) {
    const size_t lineSize = static_cast<size_t>(state.range(0));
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
BENCHMARK(BM_Memcpy)->Name("memcpy/bitonal")->Arg((kWidth + 7) / 8);
BENCHMARK(BM_Memcpy)->Name("memcpy/gray")->Arg(kWidth);
BENCHMARK(BM_Memcpy)->Name("memcpy/colour")->Arg(3 * kWidth);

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
