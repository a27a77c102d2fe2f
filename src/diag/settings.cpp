#include "diag/settings.h"

namespace kvarn {

namespace {

// Opens a key for reading; returns nullptr when it does not exist.
HKEY openKey(const std::string& key, REGSAM access) {
    HKEY h = nullptr;
    if (key.empty() ||
        plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, access, &h) != ERROR_SUCCESS) {
        return nullptr;
    }
    return h;
}

// Reads a value of the given type whole, whatever its length.
std::optional<std::vector<BYTE>> readValue(const std::string& key, const char* name,
                                           DWORD wantedType) {
    HKEY h = openKey(key, KEY_READ);
    if (!h)
        return std::nullopt;
    std::optional<std::vector<BYTE>> result;
    DWORD type = 0;
    DWORD size = 0;
    if (plat::RegQueryValueExA(h, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == wantedType) {
        std::vector<BYTE> data(size);
        if (plat::RegQueryValueExA(h, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS &&
            type == wantedType) {
            data.resize(size);
            result = std::move(data);
        }
    }
    plat::RegCloseKey(h);
    return result;
}

bool writeValue(const std::string& key, const char* name, DWORD type, const void* data,
                DWORD size) {
    HKEY h = nullptr;
    if (plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = plat::RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size) ==
              ERROR_SUCCESS;
    plat::RegCloseKey(h);
    return ok;
}

}  // namespace

std::string driverKeyPath(const std::string& prefix, const char* sub) {
    return std::string(kDriverKeyRoot) + "\\" + prefix + "\\" + sub;
}

RegistryDword queryRegistryDword(HKEY key, const char* name) {
    BYTE data[sizeof(DWORD)] = {};
    DWORD type = 0;
    DWORD size = sizeof data;
    RegistryDword result;
    result.status = plat::RegQueryValueExA(key, name, nullptr, &type, data, &size);
    if (result.status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(DWORD))
        return result;
    DWORD value = 0;
    for (size_t i = 0; i < sizeof(DWORD); ++i)
        value |= static_cast<DWORD>(data[i]) << (8 * i);  // REG_DWORD is little-endian
    result.value = value;
    return result;
}

std::optional<DWORD> readRegistryDword(const std::string& key, const char* name) {
    HKEY h = openKey(key, KEY_READ);
    if (!h)
        return std::nullopt;
    const RegistryDword read = queryRegistryDword(h, name);
    plat::RegCloseKey(h);
    return read.value;
}

std::optional<std::string> readRegistryString(const std::string& key, const char* name) {
    auto data = readValue(key, name, REG_SZ);
    if (!data)
        return std::nullopt;
    std::string text(data->begin(), data->end());
    // The stored size counts the terminator; a value written without one is taken as it is.
    if (auto end = text.find('\0'); end != std::string::npos)
        text.resize(end);
    return text;
}

std::optional<std::vector<BYTE>> readRegistryBinary(const std::string& key, const char* name) {
    return readValue(key, name, REG_BINARY);
}

bool writeRegistryDword(const std::string& key, const char* name, DWORD value) {
    BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    return writeValue(key, name, REG_DWORD, bytes, sizeof bytes);
}

bool writeRegistryBinary(const std::string& key, const char* name, const void* data, DWORD size) {
    return writeValue(key, name, REG_BINARY, data, size);
}

bool registryFlag(const std::string& key, const char* name) {
    return readRegistryDword(key, name).value_or(0) != 0;
}

std::string withTrailingBackslash(std::string folder) {
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    return folder;
}

}  // namespace kvarn
