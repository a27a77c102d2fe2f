#include "registry_setup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kvarn/scanlib.h"

namespace kvarn_scan {

namespace {

constexpr const char* kDebugKey = "Software\\Tarsk\\ScannerDriver\\Kvar\\Debug";

struct Value {
    const char* name;
    unsigned long value;
};

std::vector<Value> valuesFor(const Switches& s) {
    std::vector<Value> values = {{"bUseStub", 0}, {"bUseDFil", s.useDFil ? 1u : 0u}};
    if (s.mirovel)
        values.push_back({"bMirovel", *s.mirovel ? 1u : 0u});
    return values;
}

}  // namespace

#ifndef _WIN32

namespace {

std::string registryInUse() {
    const char* path = std::getenv("KVARN_REGISTRY");
    return path && *path ? path : "/etc/kvarn/registry.reg";
}

// The registry in use, then the switches in a section of their own: a value given again later
// in the file replaces the earlier one, as when the file is imported.
std::string registryText(const Switches& switches) {
    std::ifstream in(registryInUse(), std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    std::string out = text.str();
    if (out.empty())
        out = "Windows Registry Editor Version 5.00\n";
    if (out.back() != '\n')
        out += '\n';
    out += "\n[HKEY_LOCAL_MACHINE\\";
    out += kDebugKey;
    out += "]\n";
    for (const Value& v : valuesFor(switches)) {
        char line[64];
        std::snprintf(line, sizeof line, "\"%s\"=dword:%08lx\n", v.name, v.value);
        out += line;
    }
    return out;
}

}  // namespace

bool RegistrySetup::apply(const Switches& switches, std::string& error) {
    std::error_code ec;
    if (folder_.empty()) {
        std::random_device random;
        folder_ = (std::filesystem::temp_directory_path() /
                   ("kvarn-scan-" + std::to_string(random()) + std::to_string(random())))
                      .string();
        std::filesystem::create_directory(folder_, ec);
        if (ec) {
            error = "cannot create a folder for the run's registry in " +
                    std::filesystem::temp_directory_path().string();
            folder_.clear();
            return false;
        }
        if (const char* old = std::getenv("KVARN_REGISTRY")) {
            previous_ = old;
            hadPrevious_ = true;
        }
    }
    const std::string text = registryText(switches);
    const std::string file = (std::filesystem::path(folder_) / "registry.reg").string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        error = "cannot write " + file;
        return false;
    }
    ::setenv("KVARN_REGISTRY", file.c_str(), 1);
    return true;
}

RegistrySetup::~RegistrySetup() {
    if (folder_.empty())
        return;
    if (hadPrevious_)
        ::setenv("KVARN_REGISTRY", previous_.c_str(), 1);
    else
        ::unsetenv("KVARN_REGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

#else

bool RegistrySetup::apply(const Switches& switches, std::string& error) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDebugKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        error = std::string("cannot write HKEY_LOCAL_MACHINE\\") + kDebugKey +
                " (administrator rights?)";
        return false;
    }
    bool ok = true;
    for (const Value& v : valuesFor(switches)) {
        bool known = false;
        for (const Saved& s : saved_)
            known = known || s.name == v.name;
        if (!known) {
            Saved s;
            s.name = v.name;
            DWORD type = 0, size = 0;
            if (RegQueryValueExA(key, v.name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
                s.data.resize(size);
                s.existed = RegQueryValueExA(key, v.name, nullptr, &type, s.data.data(), &size) ==
                            ERROR_SUCCESS;
                s.type = type;
            }
            saved_.push_back(std::move(s));
        }
        const DWORD value = v.value;
        ok = ok && RegSetValueExA(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                  sizeof value) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (!ok)
        error = "cannot write the mode switches to the registry";
    return ok;
}

RegistrySetup::~RegistrySetup() {
    HKEY key = nullptr;
    if (saved_.empty() ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDebugKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return;
    for (const Saved& s : saved_) {
        if (s.existed)
            RegSetValueExA(key, s.name.c_str(), 0, s.type, s.data.data(),
                           static_cast<DWORD>(s.data.size()));
        else
            RegDeleteValueA(key, s.name.c_str());
    }
    RegCloseKey(key);
}

#endif

}  // namespace kvarn_scan
