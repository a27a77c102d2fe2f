// A 300 dpi colour letter page as PNG: through kvarn-escl (a job posted and its page fetched
// over HTTP into a file, the server already running) beside kvarn-scan writing the same page
// (-o page.png, a run of the program). Both on the built-in simulator; the two files must hold
// the same pixels.
#include <fstream>

#include <benchmark/benchmark.h>

#include "escl_kit.h"

namespace {

using namespace kvarn::escl::test;
using kvarn::test::ChildProcess;
using kvarn::test::TempDir;

constexpr auto kLimit = std::chrono::seconds(120);

struct Bench {
    TempDir dir;
    std::string registry = writeRegistry(dir, "duplex", 25);
    std::string esclPage = dir.file("escl.png");
    std::string scanPage = dir.file("page.png");
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void viaEscl(benchmark::State& state) {
    Bench& b = bench();
    ServerProcess server(b.dir, b.registry);
    if (!server.started()) {
        state.SkipWithError("kvarn-escl did not start");
        return;
    }
    const std::string settings =
        scanSettings("Platen", "RGB24", 300, "image/png", false, region(0, 0, 2550, 3300));
    bool first = true;
    for (auto _ : state) {
        const HttpReply created = request(server.port(), "POST", "/eSCL/ScanJobs", settings);
        const HttpReply page = request(server.port(), "GET", jobPath(created) + "/NextDocument");
        if (created.status != 201 || page.status != 200 || !page.complete) {
            state.SkipWithError("the job failed");
            return;
        }
        // The simulator numbers its pages: the first is the page a fresh kvarn-scan run gets.
        writeFile(first ? b.esclPage : b.dir.file("later.png"), page.body);
        first = false;
    }
    const auto image = decodePng(readFile(b.esclPage));
    if (!image || image->width != 2550 || image->height != 3300)
        state.SkipWithError("the page is not 2550 x 3300");
    state.SetBytesProcessed(int64_t(state.iterations()) * 2550 * 3300 * 3);
}

void viaKvarnScan(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        ChildProcess child(scanPath(),
                           {"-o", b.scanPage, "--mode", "color", "--resolution", "300", "--size",
                            "letter", "--quiet"},
                           b.dir.file("scan.out"), b.dir.file("scan.err"),
                           kvarn::test::environmentWith({{"KVARN_REGISTRY", b.registry}}));
        if (child.wait(kLimit) != 0) {
            state.SkipWithError("kvarn-scan failed");
            return;
        }
    }
    const auto ours = decodePng(readFile(b.esclPage));
    const auto theirs = decodePng(readFile(b.scanPage));
    if (!theirs || (ours && ours->pixels != theirs->pixels))
        state.SkipWithError("kvarn-scan's page differs from the one through eSCL");
    state.SetBytesProcessed(int64_t(state.iterations()) * 2550 * 3300 * 3);
}

}  // namespace

BENCHMARK(viaEscl)
    ->Name("escl/letter-colour-300-png")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(viaKvarnScan)
    ->Name("kvarn-scan/letter-colour-300-png")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
