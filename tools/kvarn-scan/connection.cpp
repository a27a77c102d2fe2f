#include "connection.h"

#include <cstdlib>
#include <optional>

#include "kvarn/client/linked.h"
#include "kvarn/client/status_text.h"
#include "sim_test_switches.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <filesystem>

#include "run_folders.h"
#endif

namespace kvarn::scan_tool {

namespace {

#ifndef _WIN32

// Why the registry file in use cannot be the registry, in the words the run stops with; empty
// when it can (or is missing: the library then reads no values).
std::string registryRefusal(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {};
    if (S_ISDIR(info.st_mode))
        return "not a regular file (a directory)";
    if (S_ISFIFO(info.st_mode))
        return "not a regular file (a FIFO)";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return "not a regular file (a device)";
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    if (static_cast<unsigned long long>(info.st_size) > client::kRegistryFileLimit)
        return "larger than " + std::to_string(client::kRegistryFileLimit) + " bytes";
    return {};
}

// The library refuses a registry file above the limit and reads no value of it: a copy that the
// switches made too large stops the run before the port opens.
bool copyFits(const client::RegistryCopy& registry, std::string& error) {
    std::error_code ec;
    if (std::filesystem::file_size(registry.file(), ec) <= client::kRegistryFileLimit || ec)
        return true;
    error =
        "cannot set the mode switches: the run's copy of the registry file with its "
        "switches would pass the " +
        std::to_string(client::kRegistryFileLimit) +
        " bytes a registry file may have (make the registry file smaller)";
    return false;
}

#else

bool copyFits(const client::RegistryCopy&, std::string&) {
    return true;
}

#endif

}  // namespace

const client::Simulator* simulator(std::string& error) {
    static std::unique_ptr<client::Simulator> sim;
    if (!sim) {
#ifdef _WIN32
        // The module the library's filter mode loads: the same file, so one simulated scanner.
        sim = client::Simulator::load(client::simulatorFileFor(""), error);
#else
        sim = client::Simulator::linked(client::linkedSimulatorCalls(), error);
#endif
    }
    return sim.get();
}

Connection::Connection() : m_library(client::Library::linked(client::linkedLibraryCalls())) {}

Connection::~Connection() {
#ifndef _WIN32
    beginRemoval();
#endif
    if (m_session)
        m_session->close();
    if (m_simulator)
        writeSimRecord(*m_simulator);
    m_session.reset();
#ifndef _WIN32
    endRemoval();
#endif
}

bool Connection::connect(const Target& target, std::string& error) {
#ifndef _WIN32
    const std::string registry = client::registryInUse();
    if (const std::string refusal = registryRefusal(registry); !refusal.empty()) {
        error = "cannot use the registry file " + registry + ": " + refusal;
        return false;
    }
#endif
    const bool onSimulator = target.device.empty();
    if (onSimulator) {
        m_simulator = simulator(error);
        if (!m_simulator)
            return false;
    }
    m_session = std::make_unique<client::Session>(*m_library, m_simulator, m_registry);
    client::Target kitTarget{target.device, target.profile, target.mirovel, {}};
    kitTarget.prepareSimulator = [this](const client::Simulator& sim, std::string& why) {
        return copyFits(m_registry, why) && applySimFaults(sim, why);
    };
    if (!m_session->connect(kitTarget, error)) {
        if (error.rfind("unknown profile", 0) == 0)
            error += " (kvarn-scan --list-profiles shows them)";
        return false;
    }
#ifndef _WIN32
    armRunFolder(m_registry.folder());
    armRunFolder(m_session->workFolder());
#endif
    return onSimulator || copyFits(m_registry, error);
}

bool Connection::open(const Target& target, std::string& error) {
    return connect(target, error) && m_session->initialize(error);
}

}  // namespace kvarn::scan_tool
