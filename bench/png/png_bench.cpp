// The PNG writer of kvarn-scan on a colour letter page at 300 dpi scanned from the simulator (its
// drawn page: photo, text and rules), beside cv::imwrite with OpenCV's defaults on the same
// pixels. Each run writes into a folder of its own; a write that fails, a file that does not
// read back as the page, or an empty one, ends the benchmark with an error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "image_writer.h"
#include "kit/png_file.h"
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "sim/sim_module.h"

namespace {

using kvarn::test::kDebugKey;

constexpr int32_t kLetterWidth = 10200;  // 8.5 x 11 inch in 1/1200 inch
constexpr int32_t kLetterHeight = 13200;
constexpr int16_t kDpi = 300;

struct Page {
    uint32_t width = 0, height = 0, rowBytes = 0;
    std::vector<uint8_t> rgb;  // rows as the library delivers them
};

// One colour letter page through the library from the simulator, as kvarn-scan asks for it.
Page scanLetterPage() {
    kvarn::test::ScopedRegistry registry;
    registry.setDword(kDebugKey, "bUseDFil", 1);
    registry.setDword(kDebugKey, "LogFlagKvarn", 0);
    kvarn::test::TempDir work;
    kvarn::test::SimModule sim;
    sim->SelectModel("duplex");
    kvarn::test::ScanLibrary library;
    SCANLIBParam p{};
    HANDLE handle = nullptr;
    Page page;
    if (!library.openDevice("\\\\.\\KvarnSim", &handle))
        return page;
    const std::string folder = work.str();
    bool ok = library.run(kInitializeSCANLIB, p) == STATUS_GOOD &&
              library.run(kGetScannerModeSCANLIB, p) == STATUS_GOOD &&
              library.run(kScannerReserveSCANLIB, p) == STATUS_GOOD &&
              library.run(kSetScannerReflSCANLIB, p) == STATUS_GOOD;
    SCANLIBScanRequest& c = p.fScannerCmd;
    c = SCANLIBScanRequest{};
    c.fResolution.x = c.fResolution.y = kDpi;
    c.fArea.w = kLetterWidth;
    c.fArea.h = kLetterHeight;
    c.fCMode = 5;
    c.fBitsPerPixel = 24;
    c.fGamma.num = 100;
    c.fThreshold = 128;
    c.fszWorkDir = folder.c_str();
    ok = ok && library.run(kSetToStartSCANLIB, p) == STATUS_GOOD &&
         library.run(kShadingWaitSCANLIB, p) == STATUS_GOOD;
    while (ok && library.run(kTransferReadySCANLIB, p) == STATUS_TRANSFERNOTREADY) {
    }
    ok = ok && p.status == STATUS_GOOD;
    if (ok) {
        page.rgb.resize(size_t{p.fRowbytes} * p.fTotalLines);
        p.fDataBuffer = page.rgb.data();
        p.fTransferSize = static_cast<uint32_t>(page.rgb.size());
        ok = library.run(kReadDataSCANLIB, p) == STATUS_GOOD &&
             p.fActualTransferCount == p.fTotalLines;
        page.width = p.fWidth;
        page.height = p.fTotalLines;
        page.rowBytes = p.fRowbytes;
    }
    library.run(kScannerReleaseSCANLIB, p);
    library.run(kDisposeSCANLIB, p);
    library.closeDevice(nullptr);
    if (!ok)
        page = Page{};
    return page;
}

const Page& letterPage() {
    static const Page page = scanLetterPage();
    return page;
}

// The page's pixels packed (no row padding), RGB.
std::vector<uint8_t> packedRgb(const Page& page) {
    std::vector<uint8_t> rgb;
    const size_t used = size_t{page.width} * 3;
    for (uint32_t y = 0; y < page.height; ++y) {
        const uint8_t* row = page.rgb.data() + size_t{y} * page.rowBytes;
        rgb.insert(rgb.end(), row, row + used);
    }
    return rgb;
}

// Whether `path` reads back as the page's pixels; checked once a benchmark, outside the timing.
bool holdsThePage(const std::string& path, const Page& page) {
    const kvarn::test::Picture read = kvarn::test::readPng(path, true);
    return read.width == page.width && read.height == page.height && read.pixels == packedRgb(page);
}

uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// One PNG as kvarn-scan writes it: the library's rows, a call a read of 64 lines.
bool writeOurs(const Page& page, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    std::string error;
    const kvarn::scan_tool::PageFormat format{kvarn::scan_tool::ColourMode::kColor, page.width,
                                              page.height, kDpi, kDpi};
    bool ok = false;
    if (auto writer = kvarn::scan_tool::makePngWriter(file, format,
                                                      kvarn::scan_tool::kDefaultPngLevel, error)) {
        ok = true;
        for (uint32_t y = 0; ok && y < page.height; y += 64) {
            const uint32_t count = std::min<uint32_t>(64, page.height - y);
            ok = writer->writeRows(page.rgb.data() + size_t{y} * page.rowBytes, count,
                                   page.rowBytes);
        }
        ok = ok && writer->finishPage();
    }
    return std::fclose(file) == 0 && ok;
}

void finishRun(benchmark::State& state, const Page& page, const std::string& path) {
    if (!holdsThePage(path, page)) {
        state.SkipWithError("the file does not read back as the page");
        return;
    }
    state.counters["file_kb"] = static_cast<double>(fileSize(path)) / 1000.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.width) * page.height * 3);
}

void BM_PngLetterColour300(benchmark::State& state) {
    const Page& page = letterPage();
    if (page.rgb.empty()) {
        state.SkipWithError("the scan failed");
        return;
    }
    kvarn::test::TempDir folder;
    const std::string path = folder.file("ours.png");
    for (auto _ : state) {
        if (!writeOurs(page, path) || fileSize(path) == 0) {
            state.SkipWithError("the PNG writer failed");
            return;
        }
    }
    finishRun(state, page, path);
}

void BM_OpenCvImwriteLetterColour300(benchmark::State& state) {
    const Page& page = letterPage();
    if (page.rgb.empty()) {
        state.SkipWithError("the scan failed");
        return;
    }
    // OpenCV's channel order, made once: the peer writes the same pixels.
    std::vector<uint8_t> rgb = packedRgb(page);
    cv::Mat bgr(static_cast<int>(page.height), static_cast<int>(page.width), CV_8UC3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        bgr.data[i] = rgb[i + 2];
        bgr.data[i + 1] = rgb[i + 1];
        bgr.data[i + 2] = rgb[i];
    }
    kvarn::test::TempDir folder;
    const std::string path = folder.file("opencv.png");
    for (auto _ : state) {
        if (!cv::imwrite(path, bgr) || fileSize(path) == 0) {
            state.SkipWithError("cv::imwrite failed");
            return;
        }
    }
    finishRun(state, page, path);
}

}  // namespace

BENCHMARK(BM_PngLetterColour300)->Name("png/letter-colour-300")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvImwriteLetterColour300)
    ->Name("opencv-imwrite/letter-colour-300")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
