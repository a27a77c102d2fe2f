// Registry writers and readers shared by the concurrency tests: one key, DWORD values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace kvarn::test::registry_writers {

// Writes and reads DWORD values under one fixed key, opening and closing the key within each call,
// so callers on different threads share no handle. The writers must follow the naming and
// numbering that expectAllWritten looks for.
inline const std::string kKey = "Software\\Tarsk\\ScannerDriver\\Kvar\\Stub";

// Creates the key when it is missing, so no writer needs to set it up first. The result is true
// only when the value was stored.
inline bool writeDword(const std::string& name, DWORD value) {
    HKEY h = nullptr;
    if (plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = plat::RegSetValueExA(h, name.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&value), 4) == ERROR_SUCCESS;
    plat::RegCloseKey(h);
    return ok;
}

// A wrong type or length counts as failure too, and *value may already have been changed then.
inline bool readDword(const std::string& key, const std::string& name, DWORD* value) {
    HKEY h = nullptr;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return false;
    }
    DWORD size = sizeof *value;
    DWORD type = 0;
    LSTATUS rc = plat::RegQueryValueExA(h, name.c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(value), &size);
    plat::RegCloseKey(h);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == 4;
}

// Every writer's values all arrived: no write undid another's.
inline void expectAllWritten(int writers, int perWriter) {
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < perWriter; ++i) {
            DWORD value = 0;
            // Writer 2 with index 5 gives the name "w2v5" and the value 2005.
            std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
            ASSERT_TRUE(readDword(kKey, name, &value)) << name;
            EXPECT_EQ(value, DWORD(w * 1000 + i));
        }
    }
}

}  // namespace kvarn::test::registry_writers
