#include "kvarn/client/simulator.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <cstdlib>

#include "module.h"

namespace kvarn::client {

using detail::resolve;

std::unique_ptr<Simulator> Simulator::load(const std::string& path, std::string& error) {
    void* module = detail::openModule(path, error);
    if (!module)
        return nullptr;
    SimulatorCalls c;
    if (!resolve(module, "KvarnSim_GetApi", c.getApi) ||
        !resolve(module, "KvarnSim_GetProfileCount", c.getProfileCount) ||
        !resolve(module, "KvarnSim_GetProfileInfo", c.getProfileInfo) ||
        !resolve(module, "KvarnSim_GetDeviceState", c.getDeviceState) ||
        !resolve(module, "KvarnSim_SetFeederPages", c.setFeederPages) ||
        !resolve(module, "KvarnSim_GetButtonName", c.getButtonName)) {
        error = path + " lacks the simulator's control calls";
        detail::closeModule(module);
        return nullptr;
    }
    std::unique_ptr<Simulator> sim = linked(c, error);
    if (!sim) {
        detail::closeModule(module);
        return nullptr;
    }
    sim->m_module = module;
    return sim;
}

std::unique_ptr<Simulator> Simulator::linked(const SimulatorCalls& calls, std::string& error) {
    const KvarnSimApi* api = calls.getApi ? calls.getApi(KVARN_SIM_API_VERSION) : nullptr;
    if (!api || !calls.getProfileCount || !calls.getProfileInfo || !calls.getDeviceState) {
        error = "the simulator lacks its control table";
        return nullptr;
    }
    std::unique_ptr<Simulator> sim(new Simulator);
    sim->m_calls = calls;
    sim->m_api = api;
    return sim;
}

Simulator::~Simulator() {
    detail::closeModule(m_module);
}

std::vector<KvarnSimProfileInfo> Simulator::profiles() const {
    std::vector<KvarnSimProfileInfo> all(m_calls.getProfileCount());
    for (uint32_t i = 0; i < all.size(); ++i)
        m_calls.getProfileInfo(i, &all[i]);
    return all;
}

std::optional<KvarnSimProfileInfo> Simulator::findProfile(const std::string& name) const {
    for (const KvarnSimProfileInfo& p : profiles()) {
        if (sameName(name, p.name))
            return p;
    }
    return std::nullopt;
}

KvarnSimDeviceState Simulator::deviceState() const {
    KvarnSimDeviceState state{};
    m_calls.getDeviceState(&state);
    return state;
}

bool Simulator::selectModel(const std::string& model) const {
    return m_api->SelectModel(model.c_str()) != FALSE;
}

bool Simulator::pushEvent(const void* bytes, uint32_t size) const {
    return m_api->PushEvent(bytes, size) != FALSE;
}

bool Simulator::setFeederPages(uint32_t pages) const {
    return m_calls.setFeederPages && m_calls.setFeederPages(pages) != FALSE;
}

std::string simulatorFileIn(const std::string& folder) {
#ifdef _WIN32
    return folder + "\\KvarDFIL.dll";
#else
    return folder + "/KvarDFIL.so";
#endif
}

std::string simulatorFileFor(const std::string& libraryFolder) {
#ifdef _WIN32
    (void)libraryFolder;
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    return simulatorFileIn(folder);
#else
    const char* system = std::getenv("KVARN_SYSTEM_DIR");
    return simulatorFileIn(system && *system ? system : libraryFolder);
#endif
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace kvarn::client
