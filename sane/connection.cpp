#include "connection.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "debug.h"
#include "kvarn/sim.h"
#include "kvarn/sim_model.h"
#include "status_map.h"

namespace kvarn::sane {

namespace {

constexpr const char* kSimulatorPath = "\\\\.\\KvarnSim";
// The simulator's model that plugs in the profile the registry names.
constexpr const char* kRegistryModel = "scanner";
constexpr const char* kProfilePrefix = "sim-";

bool sameName(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool findProfile(const std::string& name, KvarnSimProfileInfo& found) {
    const uint32_t count = KvarnSim_GetProfileCount();
    for (uint32_t i = 0; i < count; ++i) {
        KvarnSimProfileInfo info{};
        if (KvarnSim_GetProfileInfo(i, &info) && sameName(name, info.name)) {
            found = info;
            return true;
        }
    }
    return false;
}

std::string trimmed(const char* text, size_t size) {
    std::string s(text, size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

}  // namespace

bool parseTarget(const std::string& name, Target& target) {
    target = Target{};
    target.name = name;
    if (name == "sim") {
        target.simulator = true;
        return true;
    }
    if (name.rfind(kProfilePrefix, 0) == 0) {
        KvarnSimProfileInfo info{};
        if (!findProfile(name.substr(std::strlen(kProfilePrefix)), info))
            return false;
        target.simulator = true;
        target.profile = info.name;
        return true;
    }
    return !name.empty();
}

bool Connection::selectProfile(const Target& target, bool& olderGeneration) {
    const char* model = target.profile.empty() ? kRegistryModel : target.profile.c_str();
    if (!KvarnSim_SelectModel(model))
        return false;
    KvarnSimDeviceState state{};
    KvarnSim_GetDeviceState(&state);
    KvarnSimProfileInfo info{};
    // The simulator knows its generation: the library is switched to match.
    olderGeneration = findProfile(state.profile, info) && info.olderGeneration != 0;
    debug(3, "simulator profile %s%s", state.profile, olderGeneration ? " (bMirovel)" : "");
    return true;
}

SANE_Status Connection::open(const Target& target, RegistryCopy& registry) {
    target_ = target;
    RegistryCopy::Values values = {{"bUseStub", 0}, {"bUseDFil", target.simulator ? 1u : 0u}};
    if (target.simulator) {
        // The registry's own SimProfile is read when the model plugs in: switch first.
        std::string error;
        if (!registry.apply(values, error)) {
            debug(1, "%s", error.c_str());
            return SANE_STATUS_IO_ERROR;
        }
        bool older = false;
        if (!selectProfile(target, older))
            return SANE_STATUS_INVAL;
        values.emplace_back("bMirovel", older ? 1u : 0u);
    }
    std::string error;
    if (!registry.apply(values, error)) {
        debug(1, "%s", error.c_str());
        return SANE_STATUS_IO_ERROR;
    }
    HANDLE handle = nullptr;
    const std::string path = target.simulator ? kSimulatorPath : target.name;
    if (!openDevice(path.c_str(), &handle)) {
        debug(1, "cannot open %s", path.c_str());
        return SANE_STATUS_INVAL;
    }
    opened_ = true;
    if (!run(kInitializeSCANLIB, "initialize")) {
        const SANE_Status status = lastStatus();
        close();
        return status;
    }
    initialized_ = true;
    if (!run(kDeviceSearchSCANLIB, "device search") || !run(kGetScannerModeSCANLIB, "mode sense")) {
        const SANE_Status status = lastStatus();
        close();
        return status;
    }
    capabilities_ = param_;
    identity_.vendor = trimmed(param_.fDeviceName, 8);
    identity_.model = trimmed(param_.fDeviceName + 8, 16);
    identity_.type = param_.maxXsizePlaten > 0 ? "flatbed scanner" : "sheetfed scanner";
    button_.start();
    return SANE_STATUS_GOOD;
}

bool Connection::run(short command, const char* what) {
    TarskSCANLIB(command, &param_);
    if (param_.status == STATUS_GOOD) {
        debug(4, "%s: good", what);
        return true;
    }
    // Not ready yet is the normal answer while a page is prepared.
    debug(param_.status == STATUS_TRANSFERNOTREADY ? 5 : 1, "%s: %s", what,
          describeResult(param_).c_str());
    return false;
}

SANE_Status Connection::lastStatus() const {
    return saneStatus(param_);
}

void Connection::close() {
    button_.stop();
    if (owner_) {
        run(kScannerReleaseSCANLIB, "release");
        owner_ = nullptr;
    }
    if (initialized_) {
        SCANLIBParam param{};
        TarskSCANLIB(kDisposeSCANLIB, &param);
        initialized_ = false;
    }
    if (opened_) {
        closeDevice(nullptr);
        opened_ = false;
    }
}

Connection::~Connection() {
    close();
}

}  // namespace kvarn::sane
