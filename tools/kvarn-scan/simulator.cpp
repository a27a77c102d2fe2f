#include "simulator.h"

namespace kvarn_scan {

#ifdef _WIN32

namespace {

template <class Function>
bool resolve(HMODULE module, const char* name, Function& function) {
    function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function != nullptr;
}

}  // namespace

const Simulator* simulator(std::string& error) {
    static Simulator sim;
    static HMODULE module = nullptr;
    if (module)
        return &sim;
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    const std::string path = std::string(folder) + "\\KvarDFIL.dll";
    HMODULE loaded = LoadLibraryA(path.c_str());
    if (!loaded) {
        error = "cannot load the simulator " + path;
        return nullptr;
    }
    if (!resolve(loaded, "KvarnSim_SelectModel", sim.SelectModel) ||
        !resolve(loaded, "KvarnSim_PushEvent", sim.PushEvent) ||
        !resolve(loaded, "KvarnSim_GetProfileCount", sim.GetProfileCount) ||
        !resolve(loaded, "KvarnSim_GetProfileInfo", sim.GetProfileInfo) ||
        !resolve(loaded, "KvarnSim_GetDeviceState", sim.GetDeviceState) ||
        !resolve(loaded, "KvarnSim_SetFeederPages", sim.SetFeederPages) ||
        !resolve(loaded, "KvarnSim_GetApi", sim.GetApi)) {
        error = path + " lacks the simulator's control calls";
        FreeLibrary(loaded);
        return nullptr;
    }
    module = loaded;  // kept loaded for the run, so its state outlives closeDevice
    return &sim;
}

#else

const Simulator* simulator(std::string&) {
    static const Simulator sim{KvarnSim_SelectModel,     KvarnSim_PushEvent,
                               KvarnSim_GetProfileCount, KvarnSim_GetProfileInfo,
                               KvarnSim_GetDeviceState,  KvarnSim_SetFeederPages,
                               KvarnSim_GetApi};
    return &sim;
}

#endif

std::vector<KvarnSimProfileInfo> simulatorProfiles(const Simulator& sim) {
    std::vector<KvarnSimProfileInfo> profiles(sim.GetProfileCount());
    for (uint32_t i = 0; i < profiles.size(); ++i)
        sim.GetProfileInfo(i, &profiles[i]);
    return profiles;
}

}  // namespace kvarn_scan
