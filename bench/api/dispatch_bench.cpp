// A dispatched no-operation command, with the library log off and at level 3.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/scan_device.h"
#include "diag/log.h"

namespace {

constexpr const char* kModule = "C:\\Windows\\System32\\KvarnScan.dll";

// A private registry file with the log settings, and the log configured from it.
class LogSetup {
  public:
    // The level is streamed in decimal after seven zeros, so a single digit completes the eight of
    // a dword: level 3 gives dword:00000003.
    explicit LogSetup(DWORD level) {
        m_folder = std::filesystem::temp_directory_path() / "kvarn-dispatch-bench";
        std::filesystem::create_directories(m_folder);
        const auto registry = m_folder / "registry.reg";
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the log is configured below.
        std::ofstream(registry)
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]\n"
            << "\"LogFlagKvarn\"=dword:0000000" << level << "\n"
            << "\"LogDir\"=\"" << m_folder.string() << "\"\n";
        ::setenv("KVARN_REGISTRY", registry.c_str(), 1);
        kvarn::libraryLog().configureFromModulePath(kModule);
    }
    ~LogSetup() {
        // The log is reset before the folder goes, because LogDir names that same folder.
        kvarn::libraryLog().reset();
        std::filesystem::remove_all(m_folder);
    }

  private:
    std::filesystem::path m_folder;
};

void runNoOperation(benchmark::State& state) {
    kvarn::CScanDevice device;
    SCANLIBParam param{};
    // Initialized once ahead of the loop, so the timed part is the repeated no-operation command
    // alone.
    device.LowerTarskSCANLIB(kInitializeSCANLIB, &param);
    for (auto _ : state) {
        device.LowerTarskSCANLIB(kNewKvarnCommandSCANLIB, &param);
        benchmark::DoNotOptimize(param.status);
    }
}

void BM_NoOperationLogOff(benchmark::State& state) {
    // Declared before the run, so the log settings are in place before the device is constructed
    // and last until after it is destroyed.
    LogSetup log(0);
    runNoOperation(state);
}

void BM_NoOperationLogOn(benchmark::State& state) {
    LogSetup log(3);
    runNoOperation(state);
}

BENCHMARK(BM_NoOperationLogOff);
BENCHMARK(BM_NoOperationLogOn);

}  // namespace

BENCHMARK_MAIN();
