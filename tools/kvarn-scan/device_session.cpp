#include "device_session.h"

#include <cctype>
#include <cstring>

#include "sim_test_switches.h"
#include "status_text.h"

namespace kvarn_scan {

namespace {

constexpr const char* kSimulatorPath = "\\\\.\\KvarnSim";
// The simulator's model that plugs in the profile the Stub key names.
constexpr const char* kRegistryModel = "scanner";

bool sameName(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && !b[i];
}

// Profile names are told apart without regard to letter case.
const KvarnSimProfileInfo* findProfile(const std::vector<KvarnSimProfileInfo>& profiles,
                                       const std::string& name) {
    for (const KvarnSimProfileInfo& p : profiles) {
        if (sameName(name, p.name))
            return &p;
    }
    return nullptr;
}

}  // namespace

bool DeviceSession::chooseProfile(const Target& target, Switches& switches, std::string& error) {
    sim_ = kvarn_scan::simulator(error);
    if (!sim_)
        return false;
    const auto profiles = simulatorProfiles(*sim_);
    const KvarnSimProfileInfo* chosen = nullptr;
    if (!target.profile.empty()) {
        chosen = findProfile(profiles, target.profile);
        if (!chosen) {
            error = "unknown profile \"" + target.profile +
                    "\" (kvarn-scan --list-profiles shows them)";
            return false;
        }
    }
    const char* model = chosen ? chosen->name : kRegistryModel;
    if (!sim_->SelectModel(model)) {
        error = std::string("the simulator has no model \"") + model + "\"";
        return false;
    }
    model_ = model;
    // A profile selected by name gets the feeder the registry sets, as the registry's own
    // profile does.
    if (const auto pages = stubFeederPages(); chosen && pages)
        sim_->SetFeederPages(*pages);
    KvarnSimDeviceState state{};
    sim_->GetDeviceState(&state);
    const KvarnSimProfileInfo* profile = findProfile(profiles, state.profile);
    // The simulator knows its generation: the library is switched to match.
    switches.mirovel = target.mirovel || (profile && profile->olderGeneration);
    description_ = std::string("the built-in simulator (profile ") + state.profile + ")";
    return true;
}

bool DeviceSession::open(const Target& target, std::string& error) {
    Switches switches;
    simulator_ = target.device.empty();
    switches.useDFil = simulator_;
    if (simulator_) {
        if (!chooseProfile(target, switches, error) || !applySimFaults(*sim_, error))
            return false;
    } else {
        if (target.mirovel)
            switches.mirovel = true;
        description_ = "device " + target.device;
    }
    if (!registry_.apply(switches, error))
        return false;

    const std::string path = simulator_ ? kSimulatorPath : target.device;
    HANDLE handle = nullptr;
    if (!openDevice(path.c_str(), &handle)) {
        error = "cannot open " + description_;
        return false;
    }
    opened_ = true;
    return true;
}

bool DeviceSession::run(short command, const char* what, std::string& error) {
    TarskSCANLIB(command, &param_);
    if (command == kInitializeSCANLIB && param_.status == STATUS_GOOD)
        initialized_ = true;
    if (param_.status == STATUS_GOOD)
        return true;
    error = std::string(what) + " failed: " + describeResult(param_);
    return false;
}

bool DeviceSession::replugSimulator() {
    if (!sim_ || model_.empty() || !sim_->SelectModel(model_.c_str()))
        return false;
    if (const auto pages = stubFeederPages(); model_ != kRegistryModel && pages)
        sim_->SetFeederPages(*pages);
    return true;
}

DeviceSession::~DeviceSession() {
    if (initialized_) {
        SCANLIBParam param{};
        TarskSCANLIB(kDisposeSCANLIB, &param);
    }
    if (opened_)
        closeDevice(nullptr);
    if (sim_)
        writeSimRecord(*sim_);
}

}  // namespace kvarn_scan
