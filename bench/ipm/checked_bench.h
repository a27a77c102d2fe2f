// What the benchmarks of the scan-path filters add to page_bench.h, so that none can pass while
// doing nothing: every call's status and byte count checked, the bytes of a real page compared
// with a plain loop's and a folder of the run's own for work files; levels.h registers them at
// every CPU level. A failure ends the benchmark with SkipWithError.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "levels.h"
#include "page_bench.h"

#include "ipm/simd/cpu.h"
#include "kvarn/ipm.h"

namespace kvarn::bench {

// False, with the benchmark skipped, when `hr` is not S_OK.
inline bool succeeded(benchmark::State& state, HRESULT hr, const char* what) {
    if (hr == S_OK)
        return true;
    const std::string message = std::string(what) + " answered " + std::to_string(hr);
    state.SkipWithError(message.c_str());
    return false;
}

// Every output line of `filter`, 64 a call, into `page`; false (the benchmark skipped) when a
// call fails, reports other than its lines' bytes, or the page cannot hold the image.
inline bool pullPageChecked(benchmark::State& state, IIpmImageSource& filter,
                            std::vector<BYTE>& page) {
    const DWORD stride = filter.getLineBufferSize();
    const DWORD height = filter.getImageHeight();
    if (page.size() < size_t{stride} * height) {
        state.SkipWithError("the page buffer is smaller than the image");
        return false;
    }
    for (DWORD y = 0; y < height; y += kLinesPerCall) {
        const DWORD n = std::min(kLinesPerCall, height - y);
        DWORD result = 0;
        if (!succeeded(state, filter.getLinesData(n, page.data() + size_t{y} * stride, &result),
                       "getLinesData"))
            return false;
        if (result != n * stride) {
            state.SkipWithError("getLinesData reported another byte count");
            return false;
        }
    }
    benchmark::DoNotOptimize(page.data());
    benchmark::ClobberMemory();
    return true;
}

// False, with the benchmark skipped, when the first `bytes` of `produced` and `expected` differ.
inline bool sameBytes(benchmark::State& state, const std::vector<BYTE>& produced,
                      const std::vector<BYTE>& expected, size_t bytes) {
    if (produced.size() >= bytes && expected.size() >= bytes &&
        std::memcmp(produced.data(), expected.data(), bytes) == 0)
        return true;
    state.SkipWithError("the filter's bytes differ from the plain loop's");
    return false;
}

// A first stage of `height` lines: while timing it leaves the caller's buffer as it is, so that
// only the filter is measured; once given a page it copies that page's lines, from the top.
class CheckedSource final : public IIpmImageSource {
  public:
    CheckedSource(DWORD width, DWORD lineSize, DWORD height = kHeight)
        : m_width(width), m_lineSize(lineSize), m_height(height) {}
    // Lines from `page` (height x line size bytes) from the next initialize on; null: none.
    void copyFrom(const std::vector<BYTE>* page) { m_page = page; }
    HRESULT initialize() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return m_height; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_lineSize; }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        const size_t bytes = size_t{nLine} * m_lineSize;
        if (m_page) {
            if (m_next + bytes > m_page->size())
                return E_FAIL;
            std::memcpy(pImageBuffer, m_page->data() + m_next, bytes);
            m_next += bytes;
        }
        *lpdwResult = static_cast<DWORD>(bytes);
        return S_OK;
    }

  private:
    DWORD m_width;
    DWORD m_lineSize;
    DWORD m_height;
    const std::vector<BYTE>* m_page = nullptr;
    size_t m_next = 0;
};

// A folder of this run's own under the temporary folder, made at the first call and removed,
// with what it holds, at exit.
inline const std::filesystem::path& benchFolder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "kvarn-bench-XXXXXX").string();
            if (mkdtemp(pattern.data()))
                path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// `bytes` written to `name` in benchFolder(); the path, or "" when it could not be written.
inline std::string writeBenchFile(const char* name, const std::vector<BYTE>& bytes) {
    if (benchFolder().empty())
        return {};
    const std::string path = (benchFolder() / name).string();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return {};
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written ? path : std::string{};
}

}  // namespace kvarn::bench
