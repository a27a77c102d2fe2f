#include "kvarn/client/registry_copy.h"

#include "kvarn/client/simulator.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvarn::client {

namespace {

constexpr const char* kDriverKey = "Software\\Tarsk\\ScannerDriver\\Kvar\\";
#ifndef _WIN32
constexpr const char* kDefaultRegistry = "/etc/kvarn/registry.reg";
constexpr const char* kEmptyRegistry = "Windows Registry Editor Version 5.00\n";
#endif

void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf16ToUtf8(const std::string& bytes) {
    std::string out;
    const auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) |
                                     static_cast<uint8_t>(bytes[i + 1]) << 8);
    };
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

#ifndef _WIN32
// A .reg string: backslashes and quotes escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string valueLine(const RegistryValue& v) {
    if (!v.dword)
        return quoted(v.name) + "=" + quoted(v.text) + "\n";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", *v.dword);
    return quoted(v.name) + "=dword:" + hex + "\n";
}

// The values as sections of their keys, in the order the keys first appear.
std::string sectionsOf(const std::vector<RegistryValue>& values) {
    std::vector<std::string> keys;
    for (const RegistryValue& v : values) {
        bool known = false;
        for (const std::string& k : keys)
            known = known || k == v.key;
        if (!known)
            keys.push_back(v.key);
    }
    std::string text;
    for (const std::string& key : keys) {
        text += "\n[HKEY_LOCAL_MACHINE\\" + std::string(kDriverKey) + key + "]\n";
        for (const RegistryValue& v : values) {
            if (v.key == key)
                text += valueLine(v);
        }
    }
    return text;
}

bool writeFile(const std::string& path, const std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
#endif

}  // namespace

std::vector<RegistryValue> switchValues(const Switches& s) {
    std::vector<RegistryValue> values = {{"Debug", "bUseStub", s.useStub ? 1u : 0u, {}},
                                         {"Debug", "bUseDFil", s.useDFil ? 1u : 0u, {}}};
    if (s.mirovel)
        values.push_back({"Debug", "bMirovel", *s.mirovel ? 1u : 0u, {}});
    if (s.simProfile)
        values.push_back({"Stub", "SimProfile", std::nullopt, *s.simProfile});
    if (s.simFeederPages)
        values.push_back({"Stub", "SimFeederPages", *s.simFeederPages, {}});
    return values;
}

std::string registryText(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
        static_cast<uint8_t>(bytes[1]) == 0xFE)
        return utf16ToUtf8(bytes);
    return bytes;
}

std::string readBoundedFile(const std::string& path, size_t limit, std::string* refused) {
    if (refused)
        refused->clear();
#ifdef _WIN32
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return {};
    std::string bytes(limit + 1, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
#else
    // Looked at before it is opened, and again once open: a FIFO or a device is never read.
    struct stat info {};
    const auto refusal = [&](const struct stat& st) -> const char* {
        if (!S_ISREG(st.st_mode))
            return "not a regular file";
        if (static_cast<unsigned long long>(st.st_size) > limit)
            return "too large";
        return nullptr;
    };
    if (::stat(path.c_str(), &info) != 0)
        return {};
    if (const char* why = refusal(info)) {
        if (refused)
            *refused = why;
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes;
    if (::fstat(fd, &info) == 0 && !refusal(info)) {
        bytes.resize(limit + 1);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    } else if (refused) {
        *refused = "not a regular file";
    }
    ::close(fd);
#endif
    if (bytes.size() > limit) {
        if (refused)
            *refused = "too large";
        return {};
    }
    return bytes;
}

#ifndef _WIN32

std::string registryInUse() {
    const char* path = std::getenv("KVARN_REGISTRY");
    return path && *path ? path : kDefaultRegistry;
}

namespace {

// The last "SimFeederPages"=dword:N under the Stub key of the registry text `text`.
std::optional<uint32_t> feederPagesIn(const std::string& text) {
    static const std::string kStub =
        "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]";
    static const std::string kValue = "\"SimFeederPages\"=dword:";
    std::optional<uint32_t> pages;
    bool inStub = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line[0] == '[')
            inStub = sameName(line, kStub);
        else if (inStub && line.size() == kValue.size() + 8 &&
                 sameName(line.substr(0, kValue.size()), kValue))
            pages = static_cast<uint32_t>(std::strtoul(line.c_str() + kValue.size(), nullptr, 16));
    }
    return pages;
}

}  // namespace

std::optional<uint32_t> stubFeederPages() {
    return feederPagesIn(registryText(readBoundedFile(registryInUse(), kRegistryFileLimit)));
}

bool RegistryCopy::start(std::string& error) {
    m_original = registryText(readBoundedFile(registryInUse(), kRegistryFileLimit));
    if (m_original.empty())
        m_original = kEmptyRegistry;
    if (m_original.back() != '\n')
        m_original += '\n';
    if (!m_folder.create("kvarn-registry-", error))
        return false;
    m_file = m_folder.path() + "/registry.reg";
    if (const char* old = std::getenv("KVARN_REGISTRY")) {
        m_previous = old;
        m_hadPrevious = true;
    }
    m_started = true;
    return true;
}

bool RegistryCopy::apply(const std::vector<RegistryValue>& values, std::string& error) {
    if (!m_started && !start(error))
        return false;
    // Replaced whole, so the library never reads half a file.
    const std::string next = m_file + ".new";
    if (!writeFile(next, m_original + sectionsOf(values), error))
        return false;
    if (std::rename(next.c_str(), m_file.c_str()) != 0) {
        error = "cannot replace " + m_file + ": " + std::strerror(errno);
        ::unlink(next.c_str());
        return false;
    }
    ::setenv("KVARN_REGISTRY", m_file.c_str(), 1);
    return true;
}

void RegistryCopy::restore() {
    if (!m_started)
        return;
    if (m_hadPrevious)
        ::setenv("KVARN_REGISTRY", m_previous.c_str(), 1);
    else
        ::unsetenv("KVARN_REGISTRY");
    m_folder.remove();
    m_file.clear();
    m_started = false;
}

#else

std::string registryInUse() {
    return {};
}

std::optional<uint32_t> stubFeederPages() {
    HKEY key = nullptr;
    const std::string stub = std::string(kDriverKey) + "Stub";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, stub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD value = 0, type = 0, size = sizeof value;
    const bool set = RegQueryValueExA(key, "SimFeederPages", nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                     type == REG_DWORD && size == sizeof value;
    RegCloseKey(key);
    return set ? std::optional<uint32_t>(value) : std::nullopt;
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

bool RegistryCopy::start(std::string&) {
    m_started = true;
    return true;
}

bool RegistryCopy::apply(const std::vector<RegistryValue>& values, std::string& error) {
    start(error);
    for (const RegistryValue& v : values) {
        const std::string keyName = kDriverKey + v.key;
        for (std::string& created : missingKeys(keyName))
            m_createdKeys.push_back(std::move(created));
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0,
                            KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            error = "cannot write HKEY_LOCAL_MACHINE\\" + keyName + " (administrator rights?)";
            return false;
        }
        bool known = false;
        for (const Saved& s : m_saved)
            known = known || (s.key == v.key && s.name == v.name);
        if (!known) {
            Saved s{v.key, v.name, false, 0, {}};
            DWORD type = 0, size = 0;
            if (RegQueryValueExA(key, v.name.c_str(), nullptr, &type, nullptr, &size) ==
                ERROR_SUCCESS) {
                s.data.resize(size);
                s.existed = RegQueryValueExA(key, v.name.c_str(), nullptr, &type, s.data.data(),
                                             &size) == ERROR_SUCCESS;
                s.type = type;
            }
            m_saved.push_back(std::move(s));
        }
        LSTATUS status = ERROR_SUCCESS;
        if (v.dword) {
            const DWORD value = *v.dword;
            status = RegSetValueExA(key, v.name.c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&value), sizeof value);
        } else {
            status = RegSetValueExA(key, v.name.c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(v.text.c_str()),
                                    static_cast<DWORD>(v.text.size() + 1));
        }
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            error = "cannot write the mode switches to the registry";
            return false;
        }
    }
    return true;
}

void RegistryCopy::restore() {
    for (const Saved& s : m_saved) {
        const std::string keyName = kDriverKey + s.key;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
            continue;
        if (s.existed)
            RegSetValueExA(key, s.name.c_str(), 0, s.type, s.data.data(),
                           static_cast<DWORD>(s.data.size()));
        else
            RegDeleteValueA(key, s.name.c_str());
        RegCloseKey(key);
    }
    m_saved.clear();
    // The keys this copy created go again, innermost first, when nothing else was put in them.
    for (auto k = m_createdKeys.rbegin(); k != m_createdKeys.rend(); ++k)
        deleteIfEmpty(*k);
    m_createdKeys.clear();
    m_started = false;
}

#endif

RegistryCopy::~RegistryCopy() {
    restore();
}

}  // namespace kvarn::client
