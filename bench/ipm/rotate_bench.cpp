// Rotation by 90 degrees of a 300 dpi letter page: CIpmImageSourceRotate reading the page back
// from a file in the page cache, 64 output lines a call, beside OpenCV turning it in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "page_bench.h"

#include "ipm/filters/rotate.h"

#if KVARN_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;

// The page stored as the rotation source reads it (no header, no padding), removed at exit.
class PageFile {
  public:
    explicit PageFile(const std::vector<BYTE>& page, const char* name)
        : m_path((std::filesystem::temp_directory_path() / name).string()) {
        FILE* file = std::fopen(m_path.c_str(), "wb");
        if (file) {
            std::fwrite(page.data(), 1, page.size(), file);
            std::fclose(file);
        }
    }
    ~PageFile() { std::filesystem::remove(m_path); }
    // Not copyable: a second owner of the path would remove the file while the first still relies
    // on it.
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

template <LONG kColorMode, DWORD kBytesPerPixel>
void BM_Rotate90(benchmark::State& state) {
    const std::vector<BYTE> source = randomBytes(size_t{kWidth} * kHeight * kBytesPerPixel);
    // Static, so the file is written on the first call and stays until the program exits. Later
    // calls generate the same bytes again, as the seed is fixed. Each colour mode has its own
    // name, so the two instances never overwrite each other.
    static const PageFile file(
        source, kColorMode == 5 ? "kvarn-rotate-colour.raw" : "kvarn-rotate-gray.raw");
    // A quarter turn swaps width and height but keeps the pixel count: 2550 x 3300 is 8,415,000
    // pixels either way.
    std::vector<BYTE> page(source.size());
    CIpmImageSourceRotate rotate;
    rotate.setParameters(kColorMode, kWidth, kHeight, 1, 0, 90, file.path().c_str());
    for (auto _ : state) {
        // Initialize and uninitialize are inside the timed loop, so their cost counts towards each
        // page.
        rotate.initialize();
        pullPage(rotate, page);
        rotate.uninitialize();
    }
    reportInput(state, source.size());
}
BENCHMARK(BM_Rotate90<2, 1>)->Name("CIpmImageSourceRotate/gray/90")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate90<5, 3>)
    ->Name("CIpmImageSourceRotate/colour/90")
    ->Unit(benchmark::kMillisecond);

#if KVARN_BENCH_OPENCV
// kBytesPerPixel must match kType, because the matrix derives its row length from the type while
// the vector is sized from the byte count.
template <int kType, DWORD kBytesPerPixel>
void BM_OpenCvRotate90(benchmark::State& state) {
    std::vector<BYTE> bytes = randomBytes(size_t{kWidth} * kHeight * kBytesPerPixel);
    // The matrix wraps the vector's memory without copying, so bytes must outlive it.
    const cv::Mat source(static_cast<int>(kHeight), static_cast<int>(kWidth), kType, bytes.data());
    cv::Mat turned;
    for (auto _ : state) {
        // The first call allocates the output. Later calls find the same size and type and reuse
        // it.
        cv::rotate(source, turned, cv::ROTATE_90_CLOCKWISE);
        benchmark::DoNotOptimize(turned.data);
        benchmark::ClobberMemory();
    }
    reportInput(state, bytes.size());
}
BENCHMARK(BM_OpenCvRotate90<CV_8UC1, 1>)
    ->Name("OpenCV/rotate90/gray")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvRotate90<CV_8UC3, 3>)
    ->Name("OpenCV/rotate90/colour")
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
