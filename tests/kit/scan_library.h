// Loads the KvarnScan library fresh for one test, as a caller does, so that its load-time
// configuration reads the registry the test has set up.
#pragma once

#include <string>

#include "kvarn/scanlib.h"
#include "platform/platform.h"

namespace kvarn::test {

// The folder of the running test binary, in Windows form.
std::string binaryFolder();

class ScanLibrary {
  public:
    // Loads "<test binary folder>\<name>" (".dll" loads the ".so" of the same stem on Linux).
    explicit ScanLibrary(const std::string& name = "KvarnScan.dll");
    ~ScanLibrary();
    ScanLibrary(const ScanLibrary&) = delete;
    ScanLibrary& operator=(const ScanLibrary&) = delete;

    bool loaded() const { return m_module != nullptr; }
    HMODULE module() const { return m_module; }
    // Unloads now (as at process exit or FreeLibrary by the caller).
    void unload();
    // Any export by name, or nullptr.
    void* symbol(const char* name) const;

    decltype(&::TarskSCANLIB) TarskSCANLIB = nullptr;
    decltype(&::openDevice) openDevice = nullptr;
    decltype(&::closeDevice) closeDevice = nullptr;
    decltype(&::waitOnDevice) waitOnDevice = nullptr;

    // Runs a command on a block and answers its status.
    uint16_t run(short command, SCANLIBParam& param) const {
        TarskSCANLIB(command, &param);
        return param.status;
    }

  private:
    HMODULE m_module = nullptr;
};

}  // namespace kvarn::test
