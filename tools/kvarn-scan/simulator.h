// The built-in simulator's control calls, from the very module the library's filter mode uses:
// on Linux the linked KvarDFIL.so (the library loads the same file), on Windows
// "<system directory>\KvarDFIL.dll", loaded by the path the library loads it by.
#pragma once

#include <string>
#include <vector>

#include "kvarn/sim.h"
#include "kvarn/sim_model.h"

namespace kvarn_scan {

struct Simulator {
    BOOL (*SelectModel)(const char* name) = nullptr;
    BOOL (*PushEvent)(const void* bytes, uint32_t size) = nullptr;
    uint32_t (*GetProfileCount)() = nullptr;
    BOOL (*GetProfileInfo)(uint32_t index, KvarnSimProfileInfo* info) = nullptr;
    BOOL (*GetDeviceState)(KvarnSimDeviceState* state) = nullptr;
    BOOL (*SetFeederPages)(uint32_t pages) = nullptr;
    // The whole control table (faults, the command record), for the test switches.
    PFN_KvarnSim_GetApi GetApi = nullptr;
};

// The simulator's calls, or null with `error` when the module or a call is missing.
const Simulator* simulator(std::string& error);

// The built-in profiles (empty when the simulator is missing).
std::vector<KvarnSimProfileInfo> simulatorProfiles(const Simulator& sim);

}  // namespace kvarn_scan
