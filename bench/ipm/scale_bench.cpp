// The scalers on a 300 dpi letter page (2550 x 3300), each beside its OpenCV peer (single
// thread) in the same run. Each page is a fresh initialize (not timed) and a full pull, 64 lines
// a call (timed).
#include <benchmark/benchmark.h>

#include <vector>

#include "page_bench.h"

#include "ipm/filters/ave_linear.h"
#include "ipm/filters/average.h"
#include "ipm/filters/bilinear.h"
#include "ipm/filters/linear.h"

#if KVARN_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;

struct Size {
    DWORD width, height;
};

constexpr Size kHalf{1275, 1650};
constexpr Size kIntermediate{kWidth / 2 + 1, kHeight / 2 + 1};  // first of two stages
constexpr Size kTwoPointFour{1062, 1375};
constexpr Size kFifth{510, 660};
constexpr Size kDouble{5100, 6600};
constexpr Size kWide{3400, 2200};

// One scaler of `bpp`-byte pixels over the page to `target`.
template <class Filter>
void BM_Scaler(benchmark::State& state, DWORD bpp, Size target) {
    PageSource source(kWidth, kWidth * bpp);
    Filter filter;
    filter.setParameters(target.width, target.height, target.width * bpp);
    std::vector<BYTE> page(size_t{target.width} * bpp * target.height);
    for (auto _ : state) {
        state.PauseTiming();
        filter.uninitialize();
        filter.setImageSource(&source);
        filter.initialize();
        state.ResumeTiming();
        pullPage(filter, page);
    }
    reportInput(state, size_t{kWidth} * bpp * kHeight);
}

// Two average stages as the scan chain builds a reduction by more than 2: the page to half its
// size plus one, then to the target.
template <class Filter>
void BM_AverageTwoStage(benchmark::State& state, DWORD bpp) {
    PageSource source(kWidth, kWidth * bpp);
    Filter first, second;
    first.setParameters(kIntermediate.width, kIntermediate.height, kIntermediate.width * bpp);
    second.setParameters(kTwoPointFour.width, kTwoPointFour.height, kTwoPointFour.width * bpp);
    std::vector<BYTE> page(size_t{kTwoPointFour.width} * bpp * kTwoPointFour.height);
    for (auto _ : state) {
        state.PauseTiming();
        second.uninitialize();
        first.setImageSource(&source);
        second.setImageSource(&first);
        second.initialize();
        state.ResumeTiming();
        pullPage(second, page);
    }
    reportInput(state, size_t{kWidth} * bpp * kHeight);
}

// Registered by name: the names are what the benchmark script compares.
const bool kScalersRegistered = [] {
    benchmark::RegisterBenchmark("CIpmAverageGray/half", [](benchmark::State& s) {
        BM_Scaler<CIpmAverageGray>(s, 1, kHalf);
    });
    benchmark::RegisterBenchmark("CIpmAverageColor/half", [](benchmark::State& s) {
        BM_Scaler<CIpmAverageColor>(s, 3, kHalf);
    });
    benchmark::RegisterBenchmark("AverageTwoStage/gray/2.4", [](benchmark::State& s) {
        BM_AverageTwoStage<CIpmAverageGray>(s, 1);
    });
    benchmark::RegisterBenchmark("AverageTwoStage/colour/2.4", [](benchmark::State& s) {
        BM_AverageTwoStage<CIpmAverageColor>(s, 3);
    });
    benchmark::RegisterBenchmark("CIpmBiLinearGray/fifth", [](benchmark::State& s) {
        BM_Scaler<CIpmBiLinearGray>(s, 1, kFifth);
    });
    benchmark::RegisterBenchmark("CIpmBiLinearColor/fifth", [](benchmark::State& s) {
        BM_Scaler<CIpmBiLinearColor>(s, 3, kFifth);
    });
    benchmark::RegisterBenchmark("CIpmBiLinearGray/double", [](benchmark::State& s) {
        BM_Scaler<CIpmBiLinearGray>(s, 1, kDouble);
    });
    benchmark::RegisterBenchmark("CIpmLinearGray/double", [](benchmark::State& s) {
        BM_Scaler<CIpmLinearGray>(s, 1, kDouble);
    });
    benchmark::RegisterBenchmark("CIpmAveLinearGray/wide", [](benchmark::State& s) {
        BM_Scaler<CIpmAveLinearGray>(s, 1, kWide);
    });
    return true;
}();

#if KVARN_BENCH_OPENCV
// cv::resize of the page on one thread; the output image is made once and reused.
void BM_OpenCv(benchmark::State& state, int type, Size target, int interpolation) {
    cv::setNumThreads(1);
    cv::Mat in(static_cast<int>(kHeight), static_cast<int>(kWidth), type);
    cv::randu(in, 0, 255);
    cv::Mat out;
    const cv::Size size(static_cast<int>(target.width), static_cast<int>(target.height));
    cv::resize(in, out, size, 0, 0, interpolation);
    for (auto _ : state) {
        cv::resize(in, out, size, 0, 0, interpolation);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    reportInput(state, in.total() * in.elemSize());
}

BENCHMARK_CAPTURE(BM_OpenCv, area_half_gray, CV_8UC1, kHalf, cv::INTER_AREA)
    ->Name("OpenCV/area-half/gray");
BENCHMARK_CAPTURE(BM_OpenCv, area_half_colour, CV_8UC3, kHalf, cv::INTER_AREA)
    ->Name("OpenCV/area-half/colour");
BENCHMARK_CAPTURE(BM_OpenCv, area_24_gray, CV_8UC1, kTwoPointFour, cv::INTER_AREA)
    ->Name("OpenCV/area-2.4/gray");
BENCHMARK_CAPTURE(BM_OpenCv, area_24_colour, CV_8UC3, kTwoPointFour, cv::INTER_AREA)
    ->Name("OpenCV/area-2.4/colour");
BENCHMARK_CAPTURE(BM_OpenCv, linear_fifth_gray, CV_8UC1, kFifth, cv::INTER_LINEAR)
    ->Name("OpenCV/linear-fifth/gray");
BENCHMARK_CAPTURE(BM_OpenCv, linear_fifth_colour, CV_8UC3, kFifth, cv::INTER_LINEAR)
    ->Name("OpenCV/linear-fifth/colour");
BENCHMARK_CAPTURE(BM_OpenCv, linear_double_gray, CV_8UC1, kDouble, cv::INTER_LINEAR)
    ->Name("OpenCV/linear-double/gray");
BENCHMARK_CAPTURE(BM_OpenCv, linear_wide_gray, CV_8UC1, kWide, cv::INTER_LINEAR)
    ->Name("OpenCV/linear-wide/gray");
#endif

}  // namespace
