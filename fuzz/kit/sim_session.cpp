#include "kit/sim_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "diag/log.h"
#include "kit/fuzz_env.h"
#include "platform/platform.h"

namespace kvarn::fuzz {

namespace {

constexpr const char* kDebugSection =
    "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]";
constexpr const char* kStubSection =
    "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]";

std::string dword(const char* name, uint32_t value) {
    char line[64];
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, value);
    return line;
}

std::string registryText(const PortSettings& settings, const std::string& folder) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    text += std::string(kDebugSection) + "\n";
    text += dword("bUseStub", settings.stub ? 1 : 0);
    text += dword("bUseDFil", settings.stub ? 0 : 1);
    text += dword("bMirovel", settings.mirovel ? 1 : 0);
    text += dword("LogFlagKvarn", settings.logLevel);
    text += "\"LogDir\"=\"" + folder + "\"\n\n";
    text += std::string(kStubSection) + "\n";
    if (settings.feederPages)
        text += dword("SimFeederPages", *settings.feederPages);
    if (settings.stubEvent) {
        text += "\"stubButtonEvent\"=hex:";
        for (size_t i = 0; i < settings.stubEvent->size(); ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ",%02x", (*settings.stubEvent)[i]);
            text += byte;
        }
        text += "\n";
    }
    return text;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

SimSession& SimSession::instance() {
    static SimSession session;
    return session;
}

SimSession::SimSession() : m_folder(processFolder()), m_registryPath(m_folder + "/registry.reg") {
    const std::string program = programFolder();
    setenv("KVARN_REGISTRY", m_registryPath.c_str(), 1);
    setenv("KVARN_SYSTEM_DIR", program.c_str(), 1);
    setenv("KVARN_DRIVE_C", m_folder.c_str(), 1);
    apply(PortSettings{});
    const std::string module = program + "\\KvarDFIL.dll";
    HMODULE sim = plat::LoadLibraryA(module.c_str());
    if (!sim)
        fail("cannot load the simulator %s", module.c_str());
    auto getApi = reinterpret_cast<PFN_KvarnSim_GetApi>(
        reinterpret_cast<void (*)()>(plat::GetProcAddress(sim, "KvarnSim_GetApi")));
    m_api = getApi ? getApi(KVARN_SIM_API_VERSION) : nullptr;
    m_module = sim;
    if (!m_api)
        fail("the simulator has no control interface");
}

FARPROC SimSession::entry(const char* name) const {
    return plat::GetProcAddress(m_module, name);
}

void SimSession::apply(const PortSettings& settings) {
    const std::string text = registryText(settings, m_folder);
    if (fileText(m_registryPath) != text) {
        // Replaced whole, as the library's own writer does, so no read sees half a file.
        const std::string temporary = m_registryPath + ".new";
        writeWholeFile(temporary, text.data(), text.size());
        if (std::rename(temporary.c_str(), m_registryPath.c_str()) != 0)
            fail("cannot replace %s", m_registryPath.c_str());
    }
}

void SimSession::restartLog() {
    std::remove((m_folder + "/KvarnLog.txt").c_str());
    kvarn::libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");
}

DWORD QuickDeviceTime::waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                              DWORD milliseconds) {
    const DWORD limit = milliseconds == INFINITE ? INFINITE : std::min(milliseconds, kWaitCapMs);
    return plat::WaitForMultipleObjects(count, handles, waitAll, limit);
}

}  // namespace kvarn::fuzz
