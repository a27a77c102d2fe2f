// Benchmarks at every CPU level, ours beside the peer's at the same level in one run, and the
// checks that keep a benchmark from passing while doing nothing.
//
// A plain run registers each case of ours at the best level under its name and at every lower
// level as "<name>/<level>"; a peer runs at what the process gives it under its name, and as
// "<name>/portable" with its optimizations switched off. scripts/bench.sh also runs the program
// once for each lower level with KVARN_BENCH_LEVEL=<level> (and KVARN_SIMD_LEVEL and
// OPENCV_CPU_DISABLE capping ours and OpenCV there): ours and the peers then register at that
// level only, every name as "<name>/<level>".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipm/simd/cpu.h"
#include "kvarn/ipm.h"

namespace kvarn::bench {

// The level of a per-level run, or none.
inline const char* benchLevel() {
    const char* level = std::getenv("KVARN_BENCH_LEVEL");
    return level && *level ? level : nullptr;
}

// `bench(state, level)` at every level (see above).
template <class Bench>
void registerAtEveryLevel(const std::string& name, Bench bench) {
    using simd::CpuLevel;
    if (const char* only = benchLevel()) {
        if (const auto level = simd::cpuLevelFromName(only)) {
            benchmark::RegisterBenchmark((name + "/" + only).c_str(),
                                         [bench, l = *level](benchmark::State& s) { bench(s, l); });
        }
        return;
    }
    const CpuLevel best = simd::libraryCpuLevel();
    benchmark::RegisterBenchmark(name.c_str(),
                                 [bench, best](benchmark::State& s) { bench(s, best); });
    for (CpuLevel level : simd::availableCpuLevels()) {
        if (level == best)
            continue;
        const std::string levelName = name + "/" + simd::cpuLevelName(level);
        benchmark::RegisterBenchmark(levelName.c_str(),
                                     [bench, level](benchmark::State& s) { bench(s, level); });
    }
}

// A peer's `bench(state)`, with `portable(true)` switching its optimizations off (and
// `portable(false)` back on) around the runs at the portable level.
template <class Bench, class Portable>
void registerPeer(const std::string& name, Bench bench, Portable portable) {
    const auto at = [bench, portable](bool off) {
        return [bench, portable, off](benchmark::State& s) {
            portable(off);
            bench(s);
            portable(false);
        };
    };
    if (const char* only = benchLevel()) {
        benchmark::RegisterBenchmark((name + "/" + only).c_str(),
                                     at(std::string(only) == "portable"));
        return;
    }
    benchmark::RegisterBenchmark(name.c_str(), at(false));
    benchmark::RegisterBenchmark((name + "/portable").c_str(), at(true));
}

// Pulls every output line of `filter`, 64 a call, into `page`; each call must answer S_OK and
// its line count in bytes. On a failure the benchmark is skipped with the reason.
inline bool pullCheckedPage(benchmark::State& state, IIpmImageSource& filter,
                            std::vector<BYTE>& page) {
    constexpr DWORD kLinesPerCall = 64;
    const DWORD stride = filter.getLineBufferSize();
    const DWORD height = filter.getImageHeight();
    if (page.size() < size_t{stride} * height) {
        state.SkipWithError("the page buffer is smaller than the filter's output");
        return false;
    }
    for (DWORD y = 0; y < height; y += kLinesPerCall) {
        const DWORD n = height - y < kLinesPerCall ? height - y : kLinesPerCall;
        DWORD result = 0;
        const HRESULT hr = filter.getLinesData(n, page.data() + size_t{y} * stride, &result);
        if (hr != S_OK || result != n * stride) {
            state.SkipWithError("getLinesData failed or delivered the wrong byte count");
            return false;
        }
    }
    benchmark::DoNotOptimize(page.data());
    benchmark::ClobberMemory();
    return true;
}

// A first stage whose every pixel byte is `value`: a scaler must give `value` everywhere too
// (its weights sum to the whole), so a filter that writes nothing cannot pass.
class UniformSource final : public IIpmImageSource {
  public:
    UniformSource(DWORD width, DWORD lineSize, DWORD height, BYTE value)
        : m_width(width), m_lineSize(lineSize), m_height(height), m_value(value) {}
    HRESULT initialize() override { return S_OK; }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return m_height; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_lineSize; }
    HRESULT getLinesData(DWORD nLine, BYTE* buffer, DWORD* lpdwResult) override {
        std::vector<BYTE>(size_t{nLine} * m_lineSize, m_value).swap(m_lines);
        std::copy(m_lines.begin(), m_lines.end(), buffer);
        *lpdwResult = nLine * m_lineSize;
        return S_OK;
    }

  private:
    DWORD m_width;
    DWORD m_lineSize;
    DWORD m_height;
    BYTE m_value;
    std::vector<BYTE> m_lines;
};

// True when the first `pixelBytes` of every line of `page` (lines `stride` apart) are `value`.
inline bool pageIs(const std::vector<BYTE>& page, DWORD stride, DWORD height, DWORD pixelBytes,
                   BYTE value) {
    for (DWORD y = 0; y < height; ++y) {
        for (DWORD x = 0; x < pixelBytes; ++x) {
            if (page[size_t{y} * stride + x] != value)
                return false;
        }
    }
    return true;
}

}  // namespace kvarn::bench
