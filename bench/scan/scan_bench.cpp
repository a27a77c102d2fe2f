// Whole letter pages through TarskSCANLIB on the simulator (log and trace off, one thread), and
// a memcpy of the bytes the device sends for such a page. The simulator serves pre-rendered
// lines (SimRepeatLines), so the figures are the library's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "sim/sim_module.h"

namespace {

using kvarn::test::kDebugKey;
using kvarn::test::kStubKey;

constexpr int32_t kLetterWidth = 10200;  // 8.5 x 11 inch in 1/1200 inch
constexpr int32_t kLetterHeight = 13200;
constexpr uint32_t kLinesPerRead = 64;

struct Page {
    int16_t dpi;
    int16_t cMode;
    int16_t gamma;
    int16_t rotate;
};

// The library and the simulator for one benchmark, the scanner reserved.
class Session {
  public:
    explicit Session(const char* profile) {
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 0);
        m_registry.setString(kStubKey, "SimProfile", profile);
        m_registry.setDword(kStubKey, "SimRepeatLines", 64);
        m_sim->SelectModel(profile);
        m_library = std::make_unique<kvarn::test::ScanLibrary>();
        HANDLE handle = nullptr;
        m_library->openDevice("\\\\.\\KvarnScanner0", &handle);
        m_library->run(kInitializeSCANLIB, m_param);
        m_library->run(kGetScannerModeSCANLIB, m_param);
        m_library->run(kScannerReserveSCANLIB, m_param);
        m_param.both = 0;
        m_param.reverse = 0;
    }
    ~Session() { m_library->closeDevice(nullptr); }

    // One page; false on a failure.
    bool scan(const Page& page) {
        SCANLIBScanRequest& c = m_param.fScannerCmd;
        c = SCANLIBScanRequest{};
        c.fResolution.x = c.fResolution.y = page.dpi;
        c.fArea.w = kLetterWidth;
        c.fArea.h = kLetterHeight;
        c.fCMode = page.cMode;
        c.fBitsPerPixel = static_cast<int16_t>(page.cMode == 5 ? 24 : 8);
        c.fGamma.num = page.gamma;
        c.fRotate = page.rotate;
        c.fszWorkDir = m_workDir.c_str();
        m_param.fWidth = m_param.fHeight = 0;
        if (m_library->run(kSetToStartSCANLIB, m_param) != STATUS_GOOD ||
            m_library->run(kShadingWaitSCANLIB, m_param) != STATUS_GOOD)
            return false;
        while (m_library->run(kTransferReadySCANLIB, m_param) == STATUS_TRANSFERNOTREADY) {
        }
        if (m_param.status != STATUS_GOOD)
            return false;
        m_lines.resize(static_cast<size_t>(m_param.fRowbytes) * kLinesPerRead);
        m_param.fDataBuffer = m_lines.data();
        while (m_param.fActualTransferCount < m_param.fTotalLines) {
            const uint32_t left = m_param.fTotalLines - m_param.fActualTransferCount;
            m_param.fTransferSize = std::min(left, kLinesPerRead) * m_param.fRowbytes;
            if (m_library->run(kReadDataSCANLIB, m_param) != STATUS_GOOD)
                return false;
        }
        m_bytes += static_cast<uint64_t>(m_param.fRowbytes) * m_param.fTotalLines;
        return true;
    }
    uint64_t bytes() const { return m_bytes; }

  private:
    kvarn::test::ScopedRegistry m_registry;
    kvarn::test::TempDir m_dir;
    std::string m_workDir = m_dir.str();
    kvarn::test::SimModule m_sim;
    std::unique_ptr<kvarn::test::ScanLibrary> m_library;
    SCANLIBParam m_param{};
    std::vector<uint8_t> m_lines;
    uint64_t m_bytes = 0;
};

// The process's peak resident memory in MB (Linux), 0 where it cannot be read. Run one
// benchmark a process (--benchmark_filter) to compare pages.
double peakResidentMb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
    }
    return 0;
}

void runPage(benchmark::State& state, const char* profile, const Page& page) {
    Session session(profile);
    for (auto _ : state) {
        if (!session.scan(page)) {
            state.SkipWithError("scan failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(session.bytes()));
    state.counters["peak_rss_mb"] = peakResidentMb();
}

void BM_Gray300(benchmark::State& state) {
    runPage(state, "duplex", {300, 2, 220, 0});
}
void BM_Colour300Rotated90(benchmark::State& state) {
    runPage(state, "duplex", {300, 5, 220, 90});
}

// Unrotated colour letter pages: memory stays flat with the resolution (streaming).
void BM_Colour150(benchmark::State& state) {
    runPage(state, "duplex", {150, 5, 100, 0});
}
void BM_Colour600(benchmark::State& state) {
    runPage(state, "duplex", {600, 5, 100, 0});
}

// The device bytes of a 300 dpi colour letter page, copied.
void BM_MemcpyDevicePage(benchmark::State& state) {
    const size_t bytes = size_t{2550} * 3 * 3300;
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_Gray300)->Name("scan/gray-300")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour300Rotated90)->Name("scan/colour-300-rotated-90")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour150)->Name("scan/colour-150")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour600)->Name("scan/colour-600")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDevicePage)->Name("memcpy/device-page")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
