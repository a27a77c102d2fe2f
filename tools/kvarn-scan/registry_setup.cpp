#include "registry_setup.h"

#include <cstdlib>
#include <cstring>

#include "kvarn/scanlib.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/registry_source.h"
#endif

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

// A new file only the user can read; false with `error` naming the file.
bool writeNewFile(const std::string& path, const std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int code = fd < 0 ? errno : 0;
    for (size_t done = 0; code == 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            code = errno;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (fd >= 0 && ::close(fd) != 0 && code == 0)
        code = errno;
    if (code != 0)
        error = "cannot write " + path + ": " + std::strerror(code);
    return code == 0;
}

// Through the registry layer, as the library writes: parse, set, write back.
bool setDword(const char* name, unsigned long value, std::string& error) {
    HKEY key = nullptr;
    LSTATUS status =
        plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDebugKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
        status = plat::RegSetValueExA(key, name, 0, REG_DWORD, bytes, sizeof bytes);
        plat::RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS)
        error = std::string("cannot set ") + name + " in the run's registry " + registryInUse() +
                " (error " + std::to_string(status) + ")";
    return status == ERROR_SUCCESS;
}

}  // namespace

// The copy is byte for byte the registry in use; a file that cannot be a registry stops the run.
bool RegistrySetup::copyRegistry(std::string& error) {
    const std::string source = registryInUse();
    plat::posix::RegistryFile original = plat::posix::readRegistryFile(source);
    using State = plat::posix::RegistryFile::State;
    if (original.state == State::kRefused || original.state == State::kFailed) {
        error = (original.state == State::kRefused ? "cannot use the registry file "
                                                   : "cannot read the registry file ") +
                source + ": " + original.reason;
        return false;
    }
    auto folder = std::make_unique<PrivateFolder>();
    if (!folder->create("kvarn-scan-", error))
        return false;
    const std::string copy = folder->path() + "/registry.reg";
    if (!writeNewFile(copy, original.bytes, error))
        return false;
    if (const char* old = std::getenv("KVARN_REGISTRY")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    ::setenv("KVARN_REGISTRY", copy.c_str(), 1);
    folder_ = std::move(folder);
    return true;
}

bool RegistrySetup::apply(const Switches& switches, std::string& error) {
    if (!folder_ && !copyRegistry(error))
        return false;
    for (const Value& v : valuesFor(switches)) {
        if (!setDword(v.name, v.value, error))
            return false;
    }
    return true;
}

std::string RegistrySetup::folder() const {
    return folder_ ? folder_->path() : std::string();
}

RegistrySetup::~RegistrySetup() {
    if (!folder_)
        return;
    if (hadPrevious_)
        ::setenv("KVARN_REGISTRY", previous_.c_str(), 1);
    else
        ::unsetenv("KVARN_REGISTRY");
}

#else

std::string RegistrySetup::folder() const {
    return {};
}

namespace {

bool keyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The keys on the way to `path` (itself included) that do not exist yet, outermost first.
std::vector<std::string> missingKeys(const std::string& path) {
    std::vector<std::string> missing;
    size_t end = 0;
    do {
        end = path.find('\\', end + 1);
        const std::string prefix = path.substr(0, end);
        if (!missing.empty() || !keyExists(prefix))
            missing.push_back(prefix);
    } while (end != std::string::npos);
    return missing;
}

// Deletes a key that holds neither values nor subkeys.
void deleteIfEmpty(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    DWORD subKeys = 0, values = 0;
    const bool empty =
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        subKeys == 0 && values == 0;
    RegCloseKey(key);
    if (empty)
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

}  // namespace

bool RegistrySetup::apply(const Switches& switches, std::string& error) {
    if (saved_.empty() && createdKeys_.empty())
        createdKeys_ = missingKeys(kDebugKey);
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
    if (!saved_.empty() &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDebugKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        for (const Saved& s : saved_) {
            if (s.existed)
                RegSetValueExA(key, s.name.c_str(), 0, s.type, s.data.data(),
                               static_cast<DWORD>(s.data.size()));
            else
                RegDeleteValueA(key, s.name.c_str());
        }
        RegCloseKey(key);
    }
    for (auto k = createdKeys_.rbegin(); k != createdKeys_.rend(); ++k)
        deleteIfEmpty(*k);
}

#endif

}  // namespace kvarn_scan
