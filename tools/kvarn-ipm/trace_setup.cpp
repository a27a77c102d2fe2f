#include "trace_setup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "filter_catalog.h"
#include "kvarn/ipm.h"

namespace kvarn::ipmtool {

namespace {

const std::string kToolKey = std::string("Software\\Tarsk\\ScannerDriver\\") + kTraceSubKey;
const std::string kDebugKey = kToolKey + "\\Debug";
const std::string kCounterKey = kDebugKey + "\\IPM";

#ifndef _WIN32
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

bool writeRegistry(const std::string& file, const std::string& directory, std::string& error) {
    std::ofstream out(file);
    out << "Windows Registry Editor Version 5.00\n\n";
    out << "[HKEY_LOCAL_MACHINE\\" << kDebugKey << "]\n";
    out << "\"LogDir\"=" << quoted(directory) << "\n";
    out << "\"LogFlagIPM\"=dword:00000001\n\"RawFlagIPM\"=dword:00000001\n\n";
    out << "[HKEY_LOCAL_MACHINE\\" << kCounterKey << "]\n";
    for (int kind = 0; kind < ipm::kRawDumpKindCount; ++kind)
        out << '"' << ipm::rawDumpKindName(kind) << "\"=dword:00000001\n";
    if (!out) {
        error = "cannot write " + file;
        return false;
    }
    return true;
}
#else
bool setValue(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
    return RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) ==
           ERROR_SUCCESS;
}

bool writeKeys(const std::string& directory, std::string& error) {
    HKEY debug = nullptr, counters = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDebugKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &debug, nullptr) != ERROR_SUCCESS ||
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCounterKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &counters, nullptr) != ERROR_SUCCESS) {
        if (debug)
            RegCloseKey(debug);
        error = "cannot write HKEY_LOCAL_MACHINE\\" + kToolKey + " (administrator rights?)";
        return false;
    }
    const DWORD one = 1;
    bool ok = setValue(debug, "LogDir", REG_SZ, directory.c_str(),
                       static_cast<DWORD>(directory.size() + 1)) &&
              setValue(debug, "LogFlagIPM", REG_DWORD, &one, sizeof one) &&
              setValue(debug, "RawFlagIPM", REG_DWORD, &one, sizeof one);
    for (int kind = 0; kind < ipm::kRawDumpKindCount; ++kind)
        ok = ok && setValue(counters, ipm::rawDumpKindName(kind), REG_DWORD, &one, sizeof one);
    RegCloseKey(counters);
    RegCloseKey(debug);
    if (!ok)
        error = "cannot write the trace settings to the registry";
    return ok;
}
#endif

}  // namespace

bool TraceSetup::enable(const std::string& directory, std::string& error) {
    // The folder itself may be made, not the folders above it: a mistyped path fails here
    // instead of growing a tree of folders somewhere.
    std::error_code ec;
    std::filesystem::path given = std::filesystem::absolute(directory, ec).lexically_normal();
    if (given.filename().empty())  // "DIR/"
        given = given.parent_path();
    const std::filesystem::path parent = given.parent_path();
    if (!std::filesystem::is_directory(given, ec) && !std::filesystem::is_directory(parent, ec)) {
        error = "cannot use the trace folder " + directory + ": " + parent.string() +
                " does not exist (only the last folder is made)";
        return false;
    }
    std::filesystem::create_directory(given, ec);
    const std::string folder = std::filesystem::absolute(given, ec).string();
    if (ec || !std::filesystem::is_directory(folder)) {
        error = "cannot use the trace folder " + directory;
        return false;
    }
#ifndef _WIN32
    // The library reads the registry from $KVARN_REGISTRY: a file of this run only, in a folder
    // of its own that goes when the run ends.
    std::random_device random;
    m_registryFolder = (std::filesystem::temp_directory_path() /
                        ("kvarn-ipm-" + std::to_string(random()) + std::to_string(random())))
                           .string();
    std::filesystem::create_directory(m_registryFolder, ec);
    const std::string file = (std::filesystem::path(m_registryFolder) / "registry.reg").string();
    if (ec || !writeRegistry(file, folder, error))
        return false;
    ::setenv("KVARN_REGISTRY", file.c_str(), 1);
#else
    m_keysWritten = true;
    if (!writeKeys(folder, error))
        return false;
#endif
    IPMLogStart("KvarnIPMLog.txt", kTraceSubKey);
    IPMRawStart("KvarnIPMRaw.txt", kTraceSubKey);
    return true;
}

TraceSetup::~TraceSetup() {
    std::error_code ec;
    if (!m_registryFolder.empty())
        std::filesystem::remove_all(m_registryFolder, ec);
#ifdef _WIN32
    if (m_keysWritten) {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kCounterKey.c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kDebugKey.c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kToolKey.c_str());
    }
#endif
}

}  // namespace kvarn::ipmtool
