// The scanner simulator for fuzz targets that drive the library's device side in-process: the
// KvarDFIL module loaded once from the program's folder and kept loaded (so the port's loads
// and frees never unmap it), the library's registry in a file of the process's own, and a
// device clock that never sleeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device_time.h"
#include "kvarn/sim.h"

namespace kvarn::fuzz {

// The switches a run sets in the registry before the library reads them.
struct PortSettings {
    bool stub = false;  // bUseStub, else bUseDFil
    bool mirovel = false;
    uint32_t logLevel = 0;                          // LogFlagKvarn; the log goes to the folder
    std::optional<uint32_t> feederPages;            // SimFeederPages
    std::optional<std::vector<uint8_t>> stubEvent;  // stubButtonEvent
};

class SimSession {
  public:
    // Made on first use: sets $KVARN_REGISTRY, $KVARN_SYSTEM_DIR and $KVARN_DRIVE_C, loads the
    // simulator. Aborts through fail() when the simulator cannot be had.
    static SimSession& instance();

    const KvarnSimApi& sim() const { return *m_api; }
    // An export of the simulator by name, or null.
    FARPROC entry(const char* name) const;
    const std::string& folder() const { return m_folder; }

    // Writes the registry file for `settings`, when its text differs from the file's (the
    // library may have written it since).
    void apply(const PortSettings& settings);
    // Removes the library log and lets the log read its levels anew, as a fresh load does.
    void restartLog();

  private:
    SimSession();
    std::string m_folder;
    std::string m_registryPath;
    const KvarnSimApi* m_api = nullptr;
    HMODULE m_module = nullptr;
};

// Busy pauses return at once; a wait with a time limit waits at most kWaitCapMs, so a transfer
// that never completes costs milliseconds, not a minute; waits without limit stay real.
class QuickDeviceTime final : public kvarn::IDeviceTime {
  public:
    static constexpr DWORD kWaitCapMs = 10;
    DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override;
    void sleep(DWORD) override {}
};

}  // namespace kvarn::fuzz
