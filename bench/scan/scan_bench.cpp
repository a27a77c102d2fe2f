// Whole letter pages through TarskSCANLIB on the simulator (log and trace off, one thread), and
// a memcpy of the bytes the device sends for such a page. The simulator serves pre-rendered
// lines (SimRepeatLines), so the figures are the library's. The log is off at its cheapest: both
// levels 0, so no line is formatted; the filter trace is off with no LogDir and both flags 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/client/page_reader.h"
#include "kvarn/client/scan_request.h"
#include "kvarn/sim_model.h"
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

// A registry value set for one session (device settings over the profile's, log switches).
struct StubDword {
    const char* name;
    uint32_t value;
};

// The library log (both levels) and the filter trace and raw dumps off, LogDir absent.
const std::initializer_list<StubDword> kLogAndTraceOff = {{"LogFlagKvarn", 0},
                                                          {"OutputDebugFlagKvarn", 0},
                                                          {"RawFlagKvarn", 0},
                                                          {"LogFlagIPM", 0},
                                                          {"RawFlagIPM", 0}};

// The library and the simulator for one benchmark, the scanner reserved.
class Session {
  public:
    explicit Session(const char* profile, std::initializer_list<StubDword> stub = {},
                     std::initializer_list<StubDword> debug = kLogAndTraceOff) {
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        for (const StubDword& value : debug)
            m_registry.setDword(kDebugKey, value.name, value.value);
        m_registry.setString(kStubKey, "SimProfile", profile);
        m_registry.setDword(kStubKey, "SimRepeatLines", 64);
        for (const StubDword& value : stub)
            m_registry.setDword(kStubKey, value.name, value.value);
        // The model that follows the Stub key takes the capability values over the profile's.
        m_sim->SelectModel(stub.size() != 0 ? "scanner" : profile);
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

    // One page through the caller kit's page loop; false on a failure.
    bool scan(const Page& page) {
        kvarn::client::ScanSettings settings;
        settings.mode = page.cMode == 5 ? kvarn::client::Mode::kColor : kvarn::client::Mode::kGray;
        settings.dpiX = settings.dpiY = page.dpi;
        settings.area = {0, 0, kLetterWidth, kLetterHeight};
        settings.gamma = page.gamma;
        settings.rotate = page.rotate;
        kvarn::client::fillRequest(m_param, settings, m_workDir);
        // Reverse off, as the figures of earlier runs were made.
        m_param.fScannerCmd.fReverseImage = 0;
        kvarn::client::ReaderOptions options;
        options.readyPoll = std::chrono::milliseconds(0);
        kvarn::client::PageReader reader(m_library->library(), m_param, options);
        std::string error;
        if (!reader.start(error))
            return false;
        m_lines.resize(size_t{reader.rowBytes()} * kLinesPerRead);
        while (!reader.done()) {
            uint32_t got = 0;
            if (!reader.read(m_lines.data(), m_lines.size(), kLinesPerRead, got, error))
                return false;
        }
        m_bytes += uint64_t{reader.rowBytes()} * reader.lines();
        return true;
    }
    uint64_t bytes() const { return m_bytes; }
    // Bytes the device sent for the last page (padding and gap lines included).
    uint64_t deviceBytes() const {
        KvarnSimScanInfo info{};
        m_sim.entry<PFN_KvarnSim_GetScanInfo>("KvarnSim_GetScanInfo")(&info);
        return uint64_t{info.acquireRowBytes} * info.acquireHeight;
    }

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

void runPage(benchmark::State& state, const char* profile, const Page& page,
             std::initializer_list<StubDword> stub = {},
             std::initializer_list<StubDword> debug = kLogAndTraceOff) {
    Session session(profile, stub, debug);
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

// A device that scans colour letter pages at 600 dpi whatever is asked, plane by plane with line
// gap 8 and rows padded to 8 bytes a plane (12 bytes a row at this width).
const std::initializer_list<StubDword> kScanAt600 = {{"SimResolution", 600},
                                                     {"SimLineGap", 8},
                                                     {"SimBoundaryType", 1},
                                                     {"SimBoundary", 7},
                                                     {"SimWindowOption", 2}};
const Page kColour300From600 = {300, 5, 220, 0};

// 300 dpi asked of it, gamma 2.2: the chain removes padding and gap, converts the planes,
// applies the gamma and averages 2:1.
void BM_Colour600To300(benchmark::State& state) {
    runPage(state, "linegap", kColour300From600, kScanAt600);
}

// The same with the filter trace and raw dumps asked for but no LogDir to write them to: every
// scan start reads the trace settings and leaves the trace off.
void BM_Colour600To300TraceFlagNoFolder(benchmark::State& state) {
    runPage(state, "linegap", kColour300From600, kScanAt600,
            {{"LogFlagKvarn", 0},
             {"OutputDebugFlagKvarn", 0},
             {"RawFlagKvarn", 0},
             {"LogFlagIPM", 1},
             {"RawFlagIPM", 1}});
}

void copyPages(benchmark::State& state, size_t bytes) {
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The bytes that device sends for scan/colour-600-to-300's page, copied.
void BM_MemcpyDevicePage(benchmark::State& state) {
    size_t bytes = 0;
    {
        Session session("linegap", kScanAt600);
        if (!session.scan(kColour300From600)) {
            state.SkipWithError("scan failed");
            return;
        }
        bytes = static_cast<size_t>(session.deviceBytes());
    }
    copyPages(state, bytes);
    state.counters["device_mb"] = static_cast<double>(bytes) / 1e6;
}

// The device bytes of a 300 dpi colour letter page, copied.
void BM_MemcpyDevicePage300(benchmark::State& state) {
    copyPages(state, size_t{2550} * 3 * 3300);
}

}  // namespace

BENCHMARK(BM_Gray300)->Name("scan/gray-300")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour300Rotated90)->Name("scan/colour-300-rotated-90")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour150)->Name("scan/colour-150")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour600)->Name("scan/colour-600")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour600To300)->Name("scan/colour-600-to-300")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colour600To300TraceFlagNoFolder)
    ->Name("scan/colour-600-to-300/trace-flag-no-folder")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDevicePage)->Name("memcpy/device-page")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDevicePage300)
    ->Name("memcpy/device-page-colour-300")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
