// The scanner simulator's control interface (kvarn/sim.h, kvarn/sim_model.h), from the very module
// the library's filter mode uses: loaded by path and kept loaded while the object lives (so its
// state outlives the library's closeDevice), or linked by the caller. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvarn/sim.h"
#include "kvarn/sim_model.h"

namespace kvarn::client {

struct SimulatorCalls {
    PFN_KvarnSim_GetApi getApi = nullptr;
    PFN_KvarnSim_GetProfileCount getProfileCount = nullptr;
    PFN_KvarnSim_GetProfileInfo getProfileInfo = nullptr;
    PFN_KvarnSim_GetDeviceState getDeviceState = nullptr;
    PFN_KvarnSim_SetFeederPages setFeederPages = nullptr;
    PFN_KvarnSim_GetButtonName getButtonName = nullptr;
};

class Simulator {
  public:
    // Loads the module at `path` ("X.dll" loads "X.so" on Linux); null with `error` when the file
    // or a control call is missing.
    static std::unique_ptr<Simulator> load(const std::string& path, std::string& error);
    // A simulator the caller links; null with `error` when its control table is missing.
    static std::unique_ptr<Simulator> linked(const SimulatorCalls& calls, std::string& error);

    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The whole control table: faults, the command record, events, options.
    const KvarnSimApi& control() const { return *m_api; }
    const SimulatorCalls& calls() const { return m_calls; }

    // The built-in profiles, in the simulator's order.
    std::vector<KvarnSimProfileInfo> profiles() const;
    // The profile of that name, letter case aside.
    std::optional<KvarnSimProfileInfo> findProfile(const std::string& name) const;
    KvarnSimDeviceState deviceState() const;
    // Plugs in `model` ("scanner", "zero" or a profile's name) afresh.
    bool selectModel(const std::string& model) const;
    // Queues a device event, such as a button press.
    bool pushEvent(const void* bytes, uint32_t size) const;
    bool setFeederPages(uint32_t pages) const;

  private:
    Simulator() = default;
    SimulatorCalls m_calls;
    const KvarnSimApi* m_api = nullptr;
    void* m_module = nullptr;
};

// "<folder>/KvarDFIL.so" (Linux) or "<folder>\KvarDFIL.dll" (Windows).
std::string simulatorFileIn(const std::string& folder);
// Where the library's filter mode loads the simulator from: $KVARN_SYSTEM_DIR or the library's
// folder on Linux, the system directory on Windows.
std::string simulatorFileFor(const std::string& libraryFolder);

// Equal names, letter case aside.
bool sameName(const std::string& a, const std::string& b);

}  // namespace kvarn::client
