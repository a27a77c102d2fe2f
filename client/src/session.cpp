#include "kvarn/client/session.h"

#include "kvarn/client/status_text.h"

namespace kvarn::client {

namespace {

// The simulator's model that plugs in the profile the registry names.
constexpr const char* kRegistryModel = "scanner";

std::string trimmed(const char* text, size_t size) {
    std::string s(text, size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

}  // namespace

Session::Session(const Library& library, const Simulator* simulator, RegistryCopy& registry)
    : m_library(library), m_simulator(simulator), m_registry(registry) {}

Session::~Session() {
    close();
}

bool Session::chooseProfile(const Target& target, Switches& switches, std::string& error) {
    if (!m_simulator) {
        error = "the simulator is not loaded";
        return false;
    }
    std::string model = kRegistryModel;
    if (!target.profile.empty()) {
        const auto profile = m_simulator->findProfile(target.profile);
        if (!profile) {
            error = "unknown profile \"" + target.profile + "\"";
            return false;
        }
        model = profile->name;
    }
    // The registry's own SimProfile is read when the model plugs in: switch first.
    if (!m_registry.apply(switches, error))
        return false;
    if (!m_simulator->selectModel(model)) {
        error = "the simulator has no model \"" + model + "\"";
        return false;
    }
    // A profile chosen by name gets the feeder the registry sets, as the registry's own does.
    if (const auto pages = stubFeederPages(); pages && !target.profile.empty())
        m_simulator->setFeederPages(*pages);
    m_model = model;
    const KvarnSimDeviceState state = m_simulator->deviceState();
    const auto plugged = m_simulator->findProfile(state.profile);
    // The simulator knows its generation: the library is switched to match.
    switches.mirovel = target.mirovel || (plugged && plugged->olderGeneration != 0);
    m_description = std::string("the built-in simulator (profile ") + state.profile + ")";
    return true;
}

bool Session::connect(const Target& target, std::string& error) {
    close();
    Switches switches;
    m_onSimulator = target.device.empty();
    switches.useDFil = m_onSimulator;
    if (m_onSimulator) {
        if (!chooseProfile(target, switches, error) ||
            (target.prepareSimulator && !target.prepareSimulator(*m_simulator, error)))
            return false;
    } else {
        if (target.mirovel)
            switches.mirovel = true;
        m_description = "device " + target.device;
    }
    if (!m_registry.apply(switches, error) || !m_work.create("kvarn-work-", error))
        return false;
    const std::string port = m_onSimulator ? kSimulatorPort : target.device;
    HANDLE handle = nullptr;
    if (!m_library.calls().openDevice(port.c_str(), &handle)) {
        error = "cannot open " + m_description;
        m_work.remove();
        return false;
    }
    m_opened = true;
    return true;
}

bool Session::initialize(std::string& error) {
    if (!run(kInitializeSCANLIB, "initialize", error))
        return false;
    m_initialized = true;
    if (!run(kDeviceSearchSCANLIB, "device search", error) ||
        !run(kGetScannerModeSCANLIB, "mode sense", error))
        return false;
    m_modeSense = m_param;
    m_caps = capabilitiesOf(m_param);
    m_identity.vendor = trimmed(m_param.fDeviceName, 8);
    m_identity.model = trimmed(m_param.fDeviceName + 8, 16);
    m_identity.revision = trimmed(m_param.fDeviceName + 24, 4);
    return true;
}

bool Session::run(short command, const char* what, std::string& error) {
    if (m_library.run(command, m_param) == STATUS_GOOD)
        return true;
    error = std::string(what) + " failed: " + describeResult(m_param);
    return false;
}

bool Session::reserve(Source source, std::string& error) {
    if (m_reserved && m_source != source)
        release();
    if (!m_reserved) {
        if (!run(kScannerReserveSCANLIB, "reserve", error))
            return false;
        m_reserved = true;
    }
    m_source = source;
    selectSourceFields(m_param, m_caps, source);
    const char* what =
        source == Source::kFlatbed ? "selecting the flatbed" : "selecting the feeder";
    if (!run(selectCommand(source), what, error)) {
        // The block keeps the selection's result words, not the release's.
        const SCANLIBParam failed = m_param;
        release();
        m_param.status = failed.status;
        m_param.senseKey = failed.senseKey;
        m_param.senseCode = failed.senseCode;
        m_param.senseQualifier = failed.senseQualifier;
        return false;
    }
    return true;
}

void Session::release() {
    if (!m_reserved)
        return;
    std::string ignored;
    run(kScannerReleaseSCANLIB, "release", ignored);
    m_reserved = false;
}

bool Session::feederHasPaper(bool& paper, std::string& error) {
    paper = run(kScannerReadyADFSCANLIB, "checking the feeder", error);
    if (paper || isNoPaper(m_param)) {
        error.clear();
        return true;
    }
    return false;
}

bool Session::replugSimulator() {
    return simulator() && !m_model.empty() && m_simulator->selectModel(m_model);
}

void Session::close() {
    release();
    if (m_initialized) {
        SCANLIBParam param{};
        m_library.run(kDisposeSCANLIB, param);
        m_initialized = false;
    }
    if (m_opened) {
        m_library.calls().closeDevice(nullptr);
        m_opened = false;
    }
    m_work.remove();
}

}  // namespace kvarn::client
