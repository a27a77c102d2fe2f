// The scan library as a caller reaches it: the four exports of kvarn/scanlib.h, either loaded from
// a file by path or given by a caller that links the library itself. One object per loaded module;
// the calls may be made from any thread the library allows (commands one at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvarn/scanlib.h"

namespace kvarn::client {

// The library's exports.
struct LibraryCalls {
    decltype(&::TarskSCANLIB) tarskScanlib = nullptr;
    decltype(&::openDevice) openDevice = nullptr;
    decltype(&::closeDevice) closeDevice = nullptr;
    decltype(&::waitOnDevice) waitOnDevice = nullptr;
};

class Library {
  public:
    // Loads the file at `path` ("X.dll" loads "X.so" on Linux) and resolves the exports; null with
    // `error` when the file or an export is missing. The module is freed with the object.
    static std::unique_ptr<Library> load(const std::string& path, std::string& error);
    // The exports of a library the caller links (kvarn/client/linked.h gives them); nothing is
    // loaded or freed.
    static std::unique_ptr<Library> linked(const LibraryCalls& calls);

    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const LibraryCalls& calls() const { return m_calls; }
    // Runs one command on `param` and answers its status.
    uint16_t run(short command, SCANLIBParam& param) const;
    // Any export by name of a loaded module (null for a linked library or an unknown name).
    void* symbol(const char* name) const;
    // Frees a loaded module now; the calls are null from then on.
    void unload();

  private:
    Library() = default;
    LibraryCalls m_calls;
    void* m_module = nullptr;
};

// "<folder>/KvarnScan.so" (Linux) or "<folder>\KvarnScan.dll" (Windows).
std::string libraryFileIn(const std::string& folder);
// The folder of the running program.
std::string programFolder();

}  // namespace kvarn::client
