// One read of a registry value through the plat::Reg* calls, for the registry tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvarn::test::registry_query {

using Bytes = std::vector<uint8_t>;

struct Read {
    LSTATUS status;
    DWORD type = 0;
    Bytes data;
};

// Opens the key, asks for the size, then reads the whole value.
inline Read query(const std::string& key, const char* name) {
    Read result{};
    HKEY h = nullptr;
    result.status = plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
    if (result.status != ERROR_SUCCESS)
        return result;
    DWORD size = 0;
    result.status = plat::RegQueryValueExA(h, name, nullptr, &result.type, nullptr, &size);
    if (result.status == ERROR_SUCCESS) {
        result.data.resize(size);
        result.status =
            plat::RegQueryValueExA(h, name, nullptr, &result.type, result.data.data(), &size);
    }
    plat::RegCloseKey(h);
    return result;
}

// A string value's bytes with its terminator.
inline Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

}  // namespace kvarn::test::registry_query
