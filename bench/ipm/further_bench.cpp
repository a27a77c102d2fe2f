// The filters that only the factory hands out, on the 300 dpi letter page: the halftoning
// filters beside a textbook serpentine Floyd-Steinberg loop (the work the usual imaging libraries
// do for the same result), the 3 x 3 matrix and the colour matching beside memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "checked_bench.h"

#include "ipm/filters/color_management.h"
#include "ipm/filters/error_diffusion.h"
#include "ipm/filters/matrix.h"
#include "ipm/simd/cpu.h"

#if KVARN_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;
using kvarn::simd::CpuLevel;
using kvarn::simd::ScopedCpuLevel;

// A first stage that copies its lines from a fixed page, so that in-place filters meet the same
// gray values on every pass.
class CopyingSource final : public IIpmImageSource {
  public:
    CopyingSource(const std::vector<BYTE>& page, DWORD width, DWORD lineSize)
        : m_page(page), m_width(width), m_lineSize(lineSize) {}
    HRESULT initialize() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return kHeight; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_lineSize; }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        const size_t bytes = size_t{nLine} * m_lineSize;
        std::memcpy(pImageBuffer, m_page.data() + m_next, bytes);
        m_next = (m_next + bytes) % m_page.size();
        *lpdwResult = static_cast<DWORD>(bytes);
        return S_OK;
    }

  private:
    const std::vector<BYTE>& m_page;
    DWORD m_width;
    DWORD m_lineSize;
    size_t m_next = 0;
};

template <class Filter>
void BM_ErrorDiffusion(benchmark::State& state) {
    const std::vector<BYTE> gray = randomBytes(size_t{kWidth} * kHeight);
    std::vector<BYTE> page(gray.size());
    CopyingSource source(gray, kWidth, kWidth);
    Filter filter;
    filter.setImageSource(&source);
    filter.setParameters();
    filter.initialize();
    for (auto _ : state) {
        filter.initialize();
        pullPage(filter, page);
    }
    reportInput(state, gray.size());
}
BENCHMARK(BM_ErrorDiffusion<CIpmErrorDiffusion1G>)->Name("CIpmErrorDiffusion1G/gray");
BENCHMARK(BM_ErrorDiffusion<CIpmErrorDiffusion2G>)->Name("CIpmErrorDiffusion2G/gray");

// Textbook serpentine Floyd-Steinberg on 8-bit gray: errors in sixteenths, 7 to the next pixel,
// 3, 5 and 1 to the line below; the same copy of 64 lines a call as the filters get.
void floydSteinbergLine(BYTE* p, int width, int* cur, int* next, bool leftToRight) {
    const int d = leftToRight ? 1 : -1;
    int x = leftToRight ? 0 : width - 1;
    for (int i = 0; i < width; ++i, x += d) {
        const int old = p[x] + (cur[x + 1] >> 4);
        const int quantized = old < 128 ? 0 : 255;
        const int e = old - quantized;
        p[x] = static_cast<BYTE>(quantized);
        cur[x + 1 + d] += 7 * e;
        next[x + 1 - d] += 3 * e;
        next[x + 1] += 5 * e;
        next[x + 1 + d] += e;
    }
}

void BM_PlainFloydSteinberg(benchmark::State& state) {
    const std::vector<BYTE> gray = randomBytes(size_t{kWidth} * kHeight);
    std::vector<BYTE> page(gray.size());
    std::vector<int> cur(kWidth + 2), next(kWidth + 2);
    for (auto _ : state) {
        std::fill(cur.begin(), cur.end(), 0);
        for (DWORD y0 = 0; y0 < kHeight; y0 += kLinesPerCall) {
            const DWORD n = std::min(kLinesPerCall, kHeight - y0);
            BYTE* block = page.data() + size_t{y0} * kWidth;
            std::memcpy(block, gray.data() + size_t{y0} * kWidth, size_t{n} * kWidth);
            for (DWORD k = 0; k < n; ++k) {
                std::fill(next.begin(), next.end(), 0);
                floydSteinbergLine(block + size_t{k} * kWidth, static_cast<int>(kWidth), cur.data(),
                                   next.data(), (y0 + k) % 2 == 0);
                std::swap(cur, next);
            }
        }
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    reportInput(state, gray.size());
}
BENCHMARK(BM_PlainFloydSteinberg)->Name("plain-floyd-steinberg/gray");

// A sharpening kernel: the centre weighted up, the four neighbours down, summing to 256.
constexpr LONG kSharpen[9] = {0, -32, 0, -32, 384, -32, 0, -32, 0};

// One page of `filter` on `input` (through a CheckedSource of `lineSize` bytes a line), made at
// `level`; empty (the benchmark skipped) on a failure.
template <class Filter, class SetUp>
std::vector<BYTE> pageAt(benchmark::State& state, CpuLevel level, SetUp setUp,
                         const std::vector<BYTE>& input, DWORD lineSize) {
    const ScopedCpuLevel forced(level);
    CheckedSource source(kWidth, lineSize);
    source.copyFrom(&input);
    Filter filter;
    std::vector<BYTE> page(input.size());
    if (!succeeded(state, filter.setImageSource(&source), "setImageSource") ||
        !succeeded(state, setUp(filter), "setParameters") ||
        !succeeded(state, filter.initialize(), "initialize") ||
        !pullPageChecked(state, filter, page))
        return {};
    return page;
}

// Whole pages of the filter timed at `level` (a fresh initialize each, timed), the source leaving
// the buffers as they are; then one page of random bytes at `level` compared with the portable
// kernel's, which the filter's tests compare with a reference model.
template <class Filter, class SetUp>
void timeAndCompare(benchmark::State& state, CpuLevel level, SetUp setUp, DWORD lineSize) {
    const std::vector<BYTE> input = randomBytes(size_t{lineSize} * kHeight);
    {
        const ScopedCpuLevel forced(level);
        CheckedSource source(kWidth, lineSize);
        std::vector<BYTE> page(input.size());
        Filter filter;
        if (!succeeded(state, filter.setImageSource(&source), "setImageSource") ||
            !succeeded(state, setUp(filter), "setParameters"))
            return;
        for (auto _ : state) {
            if (!succeeded(state, filter.initialize(), "initialize") ||
                !pullPageChecked(state, filter, page))
                return;
        }
    }
    const std::vector<BYTE> ours = pageAt<Filter>(state, level, setUp, input, lineSize);
    const std::vector<BYTE> portable =
        pageAt<Filter>(state, CpuLevel::kPortable, setUp, input, lineSize);
    if (ours.empty() || portable.empty() || !sameBytes(state, ours, portable, ours.size()))
        return;
    reportInput(state, input.size());
}

void BM_Matrix3G(benchmark::State& state, CpuLevel level) {
    timeAndCompare<CIpmMatrix3G>(
        state, level, [](CIpmMatrix3G& f) { return f.setParameters(kSharpen); }, kWidth);
}

#if KVARN_BENCH_OPENCV
// The same kernel through OpenCV's filter2D (float weights, replicated border) on the page.
void BM_OpenCvFilter2D(benchmark::State& state) {
    const std::vector<BYTE> gray = randomBytes(size_t{kWidth} * kHeight);
    std::vector<BYTE> out(gray.size());
    const cv::Mat in(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_8UC1,
                     const_cast<BYTE*>(gray.data()));
    cv::Mat result(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_8UC1, out.data());
    cv::Mat kernel(3, 3, CV_32F);
    for (int i = 0; i < 9; ++i)
        kernel.at<float>(i / 3, i % 3) = static_cast<float>(kSharpen[i]) / 256.0f;
    for (auto _ : state) {
        cv::filter2D(in, result, CV_8U, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportInput(state, gray.size());
}
BENCHMARK(BM_OpenCvFilter2D)->Name("opencv-filter2d/gray");
#endif

// A colour-matching file of random offsets and slopes in the run's folder, written once.
std::string colourMatchingFile() {
    static const std::string path = [] {
        std::vector<BYTE> file(CIpmColorMatching::kHeaderBytes, 0);
        const uint32_t length = CIpmColorMatching::kTableBytes;
        for (size_t i = 0; i < 4; ++i)
            file[CIpmColorMatching::kLengthOffset + i] = static_cast<BYTE>(length >> (8 * i));
        const std::vector<BYTE> table = randomBytes(length);
        file.insert(file.end(), table.begin(), table.end());
        return writeBenchFile("table.clm", file);
    }();
    return path;
}

void BM_ColorMatching(benchmark::State& state, CpuLevel level) {
    const std::string file = colourMatchingFile();
    if (file.empty()) {
        state.SkipWithError("no colour-matching file");
        return;
    }
    timeAndCompare<CIpmColorMatching>(
        state, level,
        [&file](CIpmColorMatching& f) { return f.setParameters(file.c_str(), nullptr); },
        3 * kWidth);
}

const bool kFurtherBenchmarks = [] {
    registerAtEveryLevel("CIpmMatrix3G/gray", BM_Matrix3G);
    registerAtEveryLevel("CIpmColorMatching/colour", BM_ColorMatching);
    return true;
}();

}  // namespace
