// The scalers on a 300 dpi letter page (2550 x 3300), each beside its OpenCV peer (single
// thread) in the same run, at every CPU level (levels.h). Each page is a fresh initialize (not
// timed) and a full pull, 64 lines a call (timed).
#include <benchmark/benchmark.h>

#include <vector>

#include "levels.h"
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

using kvarn::simd::CpuLevel;
using kvarn::simd::ScopedCpuLevel;

constexpr BYTE kUniform = 137;

// The first stage `Chain` builds over `source`, initialized, pulled whole: S_OK, and `kUniform`
// in every pixel byte of a uniform page.
template <class Chain>
bool scalesUniformPage(benchmark::State& state, DWORD bpp, Size target) {
    UniformSource source(kWidth, kWidth * bpp, kHeight, kUniform);
    Chain chain(bpp, target);
    IIpmImageSource& last = chain.over(source);
    std::vector<BYTE> page(size_t{target.width} * bpp * target.height);
    if (last.initialize() != S_OK) {
        state.SkipWithError("initialize failed");
        return false;
    }
    if (!pullCheckedPage(state, last, page))
        return false;
    if (!pageIs(page, target.width * bpp, target.height, target.width * bpp, kUniform)) {
        state.SkipWithError("a uniform page did not stay uniform");
        return false;
    }
    return true;
}

// One scaler to `target`.
template <class Filter>
struct OneStage {
    OneStage(DWORD bpp, Size target) {
        filter.setParameters(target.width, target.height, target.width * bpp);
    }
    IIpmImageSource& over(IIpmImageSource& source) {
        filter.uninitialize();
        filter.setImageSource(&source);
        return filter;
    }
    Filter filter;
};

// Two average stages as the scan chain builds a reduction by more than 2: the page to half its
// size plus one, then to the target.
template <class Filter>
struct TwoStages {
    TwoStages(DWORD bpp, Size target) {
        first.setParameters(kIntermediate.width, kIntermediate.height, kIntermediate.width * bpp);
        second.setParameters(target.width, target.height, target.width * bpp);
    }
    IIpmImageSource& over(IIpmImageSource& source) {
        second.uninitialize();
        first.setImageSource(&source);
        second.setImageSource(&first);
        return second;
    }
    Filter first, second;
};

// The chain over the page, at `level`: each page is a fresh initialize (not timed) and a full
// pull (timed), after one check on a uniform page.
template <class Chain>
void BM_Scale(benchmark::State& state, CpuLevel level, DWORD bpp, Size target) {
    const ScopedCpuLevel forced(level);
    if (!scalesUniformPage<Chain>(state, bpp, target))
        return;
    PageSource source(kWidth, kWidth * bpp);
    Chain chain(bpp, target);
    std::vector<BYTE> page(size_t{target.width} * bpp * target.height);
    for (auto _ : state) {
        state.PauseTiming();
        IIpmImageSource& last = chain.over(source);
        if (last.initialize() != S_OK) {
            state.SkipWithError("initialize failed");
            break;
        }
        state.ResumeTiming();
        if (!pullCheckedPage(state, last, page))
            break;
    }
    reportInput(state, size_t{kWidth} * bpp * kHeight);
}

template <class Chain>
void registerScaler(const char* name, DWORD bpp, Size target) {
    registerAtEveryLevel(name, [bpp, target](benchmark::State& s, CpuLevel level) {
        BM_Scale<Chain>(s, level, bpp, target);
    });
}

// Registered by name: the names are what the benchmark script compares.
const bool kScalersRegistered = [] {
    registerScaler<OneStage<CIpmAverageGray>>("CIpmAverageGray/half", 1, kHalf);
    registerScaler<OneStage<CIpmAverageColor>>("CIpmAverageColor/half", 3, kHalf);
    registerScaler<TwoStages<CIpmAverageGray>>("AverageTwoStage/gray/2.4", 1, kTwoPointFour);
    registerScaler<TwoStages<CIpmAverageColor>>("AverageTwoStage/colour/2.4", 3, kTwoPointFour);
    registerScaler<OneStage<CIpmBiLinearGray>>("CIpmBiLinearGray/fifth", 1, kFifth);
    registerScaler<OneStage<CIpmBiLinearColor>>("CIpmBiLinearColor/fifth", 3, kFifth);
    registerScaler<OneStage<CIpmBiLinearGray>>("CIpmBiLinearGray/double", 1, kDouble);
    registerScaler<OneStage<CIpmLinearGray>>("CIpmLinearGray/double", 1, kDouble);
    registerScaler<OneStage<CIpmAveLinearGray>>("CIpmAveLinearGray/wide", 1, kWide);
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
    if (out.cols != size.width || out.rows != size.height || out.type() != type) {
        state.SkipWithError("cv::resize gave another size or type");
        return;
    }
    for (auto _ : state) {
        cv::resize(in, out, size, 0, 0, interpolation);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    reportInput(state, in.total() * in.elemSize());
}

// At the process's level, and at the portable level with OpenCV's optimizations off.
void registerOpenCv(const char* name, int type, Size target, int interpolation) {
    registerPeer(
        name, [=](benchmark::State& s) { BM_OpenCv(s, type, target, interpolation); },
        [](bool portable) { cv::setUseOptimized(!portable); });
}

const bool kPeersRegistered = [] {
    registerOpenCv("OpenCV/area-half/gray", CV_8UC1, kHalf, cv::INTER_AREA);
    registerOpenCv("OpenCV/area-half/colour", CV_8UC3, kHalf, cv::INTER_AREA);
    registerOpenCv("OpenCV/area-2.4/gray", CV_8UC1, kTwoPointFour, cv::INTER_AREA);
    registerOpenCv("OpenCV/area-2.4/colour", CV_8UC3, kTwoPointFour, cv::INTER_AREA);
    registerOpenCv("OpenCV/linear-fifth/gray", CV_8UC1, kFifth, cv::INTER_LINEAR);
    registerOpenCv("OpenCV/linear-fifth/colour", CV_8UC3, kFifth, cv::INTER_LINEAR);
    registerOpenCv("OpenCV/linear-double/gray", CV_8UC1, kDouble, cv::INTER_LINEAR);
    registerOpenCv("OpenCV/linear-wide/gray", CV_8UC1, kWide, cv::INTER_LINEAR);
    return true;
}();
#endif

}  // namespace
