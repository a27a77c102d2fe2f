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
    explicit LogSetup(DWORD level) {
        folder_ = std::filesystem::temp_directory_path() / "kvarn-dispatch-bench";
        std::filesystem::create_directories(folder_);
        const auto registry = folder_ / "registry.reg";
        std::ofstream(registry)
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]\n"
            << "\"LogFlagKvarn\"=dword:0000000" << level << "\n"
            << "\"LogDir\"=\"" << folder_.string() << "\"\n";
        ::setenv("KVARN_REGISTRY", registry.c_str(), 1);
        kvarn::KvarnLog().configureFromModulePath(kModule);
    }
    ~LogSetup() {
        kvarn::KvarnLog().reset();
        std::filesystem::remove_all(folder_);
    }

  private:
    std::filesystem::path folder_;
};

void runNoOperation(benchmark::State& state) {
    CScanDevice device;
    SCANLIBParam param{};
    device.LowerTarskSCANLIB(kInitializeSCANLIB, &param);
    for (auto _ : state) {
        device.LowerTarskSCANLIB(kNewKvarnCommandSCANLIB, &param);
        benchmark::DoNotOptimize(param.status);
    }
}

void BM_NoOperationLogOff(benchmark::State& state) {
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
