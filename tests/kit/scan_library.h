// Loads the KvarnScan library fresh for one test, as a caller does (through the caller kit), so
// that its load-time configuration reads the registry the test has set up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvarn/client/library.h"
#include "kvarn/scanlib.h"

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

    bool loaded() const { return m_library != nullptr; }
    // The kit's handle on the loaded library.
    const client::Library& library() const { return *m_library; }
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
    std::unique_ptr<client::Library> m_library;
};

// A page from kSetToStartSCANLIB to its first data: the shading wait, then kTransferReadySCANLIB
// polled while it answers 245 (at most 3,000 times). The status that ended it.
uint16_t startPage(const ScanLibrary& library, SCANLIBParam& param);

// The rest of the page, `lines` a read call (0: all at once), into `image` (fRowbytes a line,
// 0xA5 where nothing was delivered); never asks for more lines than remain. The status of the last
// read.
uint16_t readPage(const ScanLibrary& library, SCANLIBParam& param, uint32_t lines,
                  std::vector<uint8_t>& image);

}  // namespace kvarn::test
