// Rotation by 90 degrees of a 300 dpi letter page: CIpmImageSourceRotate reading the page back
// from a file in the page cache, 64 output lines a call, at every CPU level, beside OpenCV
// turning it in memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "checked_bench.h"

#include "ipm/filters/rotate.h"

#if KVARN_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;
using kvarn::simd::CpuLevel;
using kvarn::simd::ScopedCpuLevel;

// The page turned clockwise by a plain loop: output line y, pixel x is source pixel y of line
// Hs - 1 - x.
std::vector<BYTE> turnedClockwise(const std::vector<BYTE>& page, DWORD bytesPerPixel) {
    std::vector<BYTE> turned(page.size());
    for (DWORD y = 0; y < kWidth; ++y) {
        for (DWORD x = 0; x < kHeight; ++x) {
            const BYTE* from = page.data() + (size_t{kHeight - 1 - x} * kWidth + y) * bytesPerPixel;
            std::memcpy(turned.data() + (size_t{y} * kHeight + x) * bytesPerPixel, from,
                        bytesPerPixel);
        }
    }
    return turned;
}

// The page stored as the rotation source reads it (no header, no padding) in the run's folder,
// read back turned by 90 degrees each pass; the last pass's bytes compared with the plain loop's.
template <LONG kColorMode, DWORD kBytesPerPixel>
void BM_Rotate90(benchmark::State& state, CpuLevel level) {
    const ScopedCpuLevel forced(level);
    const std::vector<BYTE> source = randomBytes(size_t{kWidth} * kHeight * kBytesPerPixel);
    const std::string path =
        writeBenchFile(kColorMode == 5 ? "rotate-colour.raw" : "rotate-gray.raw", source);
    if (path.empty()) {
        state.SkipWithError("the work file could not be written");
        return;
    }
    std::vector<BYTE> page(source.size());
    CIpmImageSourceRotate rotate;
    if (!succeeded(state, rotate.setParameters(kColorMode, kWidth, kHeight, 1, 0, 90, path.c_str()),
                   "setParameters"))
        return;
    for (auto _ : state) {
        if (!succeeded(state, rotate.initialize(), "initialize") ||
            !pullPageChecked(state, rotate, page))
            return;
        rotate.uninitialize();
    }
    if (!sameBytes(state, page, turnedClockwise(source, kBytesPerPixel), page.size()))
        return;
    reportInput(state, source.size());
}

const bool kRotationBenchmarks = [] {
    registerAtEveryLevel("CIpmImageSourceRotate/gray/90", BM_Rotate90<2, 1>);
    registerAtEveryLevel("CIpmImageSourceRotate/colour/90", BM_Rotate90<5, 3>);
    return true;
}();

#if KVARN_BENCH_OPENCV
template <int kType, DWORD kBytesPerPixel>
void BM_OpenCvRotate90(benchmark::State& state) {
    std::vector<BYTE> bytes = randomBytes(size_t{kWidth} * kHeight * kBytesPerPixel);
    const cv::Mat source(static_cast<int>(kHeight), static_cast<int>(kWidth), kType, bytes.data());
    cv::Mat turned;
    for (auto _ : state) {
        cv::rotate(source, turned, cv::ROTATE_90_CLOCKWISE);
        benchmark::DoNotOptimize(turned.data);
        benchmark::ClobberMemory();
    }
    reportInput(state, bytes.size());
}
// At every level beside ours, OpenCV's optimizations off at the portable one.
const bool kOpenCvPeers = [] {
    const auto portable = [](bool off) { cv::setUseOptimized(!off); };
    registerPeer("OpenCV/rotate90/gray", BM_OpenCvRotate90<CV_8UC1, 1>, portable);
    registerPeer("OpenCV/rotate90/colour", BM_OpenCvRotate90<CV_8UC3, 3>, portable);
    return true;
}();
#endif

}  // namespace
