// The library's mode switches for one process's sessions. On Linux the library reads the registry
// file $KVARN_REGISTRY (else /etc/kvarn/registry.reg); the copy is that file (a registry editor's
// UTF-16 file converted to UTF-8; what is no regular file of at most kRegistryFileLimit bytes
// reads as empty, as the library reads it) with the values appended as later sections, which
// override the same values above them, in a private 0700 folder; $KVARN_REGISTRY points at it
// until the object goes, which puts the variable back and removes the folder. On Windows the
// values are written under HKEY_LOCAL_MACHINE and put back when the object goes.
// One object at a time per process (it sets the process's environment); one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvarn/client/private_folder.h"

namespace kvarn::client {

// The registry layer's size limit for a registry file.
inline constexpr size_t kRegistryFileLimit = 8u << 20;

// One value under the driver's key Software\Tarsk\ScannerDriver\Kvar\<key>.
struct RegistryValue {
    std::string key;  // "Debug", "Stub"...
    std::string name;
    std::optional<uint32_t> dword;  // REG_DWORD when set, else the string `text`
    std::string text;
};

// The library's port switches.
struct Switches {
    bool useDFil = false;         // bUseDFil: the device filter (the simulator) serves the port
    bool useStub = false;         // bUseStub: the stub entry points serve it
    std::optional<bool> mirovel;  // bMirovel, the older device generation; unset: as it is
    std::optional<std::string> simProfile;   // the Stub key's SimProfile; unset: as it is
    std::optional<uint32_t> simFeederPages;  // the Stub key's SimFeederPages; unset: as it is
};

// The values that set `switches`.
std::vector<RegistryValue> switchValues(const Switches& switches);

class RegistryCopy {
  public:
    RegistryCopy() = default;
    ~RegistryCopy();
    RegistryCopy(const RegistryCopy&) = delete;
    RegistryCopy& operator=(const RegistryCopy&) = delete;

    // Sets `values` (replacing what the last call set) for the library's next registry read;
    // false with `error` when it cannot.
    bool apply(const std::vector<RegistryValue>& values, std::string& error);
    bool apply(const Switches& switches, std::string& error) {
        return apply(switchValues(switches), error);
    }
    // The copy's private folder (Linux, after the first apply), else empty.
    std::string folder() const { return m_folder.path(); }
    // The copy's file (Linux, after the first apply), else empty.
    const std::string& file() const { return m_file; }

  private:
    bool start(std::string& error);
    void restore();

    PrivateFolder m_folder;
    std::string m_original;  // the registry in use, as UTF-8 text
    std::string m_file;
    std::string m_previous;
    bool m_hadPrevious = false;
    bool m_started = false;
#ifdef _WIN32
    struct Saved {
        std::string key, name;
        bool existed = false;
        unsigned long type = 0;
        std::vector<unsigned char> data;
    };
    std::vector<Saved> m_saved;
    std::vector<std::string> m_createdKeys;  // made by apply(), outermost first (Windows)
#endif
};

// The registry file in use (Linux): $KVARN_REGISTRY, else /etc/kvarn/registry.reg.
std::string registryInUse();
// SimFeederPages (DWORD) under the Stub key of the registry the library reads now, when it is set.
std::optional<uint32_t> stubFeederPages();
// A registry file's bytes as the library reads them: UTF-16 LE with a byte-order mark as UTF-8;
// other bytes as they are.
std::string registryText(const std::string& bytes);
// The file at `path` if it is a regular file of at most kRegistryFileLimit bytes, read without
// blocking; else empty with `refused` set to why (empty: missing or unreadable).
std::string readBoundedFile(const std::string& path, size_t limit, std::string* refused = nullptr);

}  // namespace kvarn::client
