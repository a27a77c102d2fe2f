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

#include "page_bench.h"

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

// kPortable: the portable kernel, for the gain of the chosen one (picked in initialize).
template <bool kPortable>
void BM_Matrix3G(benchmark::State& state) {
    const kvarn::simd::ScopedCpuLevel level(kPortable ? kvarn::simd::CpuLevel::kPortable
                                                      : kvarn::simd::detectedCpuLevel());
    PageSource source(kWidth, kWidth);
    std::vector<BYTE> page(size_t{kWidth} * kHeight);
    CIpmMatrix3G filter;
    filter.setImageSource(&source);
    filter.setParameters(kSharpen);
    for (auto _ : state) {
        filter.initialize();
        pullPage(filter, page);
    }
    reportInput(state, page.size());
}
BENCHMARK(BM_Matrix3G<false>)->Name("CIpmMatrix3G/gray");
BENCHMARK(BM_Matrix3G<true>)->Name("CIpmMatrix3G/gray/portable");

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

// A colour-matching file of random offsets and slopes, written once for the run.
std::string colourMatchingFile() {
    static const std::string path = [] {
        const std::string p =
            (std::filesystem::temp_directory_path() / "kvarn-bench-table.clm").string();
        std::vector<BYTE> file(CIpmColorMatching::kHeaderBytes, 0);
        const uint32_t length = CIpmColorMatching::kTableBytes;
        for (size_t i = 0; i < 4; ++i)
            file[CIpmColorMatching::kLengthOffset + i] = static_cast<BYTE>(length >> (8 * i));
        const std::vector<BYTE> table = randomBytes(length);
        file.insert(file.end(), table.begin(), table.end());
        if (FILE* f = std::fopen(p.c_str(), "wb")) {
            std::fwrite(file.data(), 1, file.size(), f);
            std::fclose(f);
        }
        return p;
    }();
    return path;
}

template <bool kPortable>
void BM_ColorMatching(benchmark::State& state) {
    const kvarn::simd::ScopedCpuLevel level(kPortable ? kvarn::simd::CpuLevel::kPortable
                                                      : kvarn::simd::detectedCpuLevel());
    const std::vector<BYTE> colour = randomBytes(size_t{3} * kWidth * kHeight);
    std::vector<BYTE> page(colour.size());
    CopyingSource source(colour, kWidth, 3 * kWidth);
    CIpmColorMatching filter;
    filter.setImageSource(&source);
    if (filter.setParameters(colourMatchingFile().c_str(), nullptr) != S_OK)
        state.SkipWithError("no colour-matching file");
    for (auto _ : state) {
        filter.initialize();
        pullPage(filter, page);
    }
    reportInput(state, colour.size());
}
BENCHMARK(BM_ColorMatching<false>)->Name("CIpmColorMatching/colour");
BENCHMARK(BM_ColorMatching<true>)->Name("CIpmColorMatching/colour/portable");

}  // namespace
