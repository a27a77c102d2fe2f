// Registry values under HKEY_LOCAL_MACHINE. A key or value that is missing, unreadable or of
// another type reads as absent, so the caller's default applies; nothing is logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvarn {

// The driver's registry root.
inline constexpr const char* kDriverKeyRoot = "Software\\Tarsk\\ScannerDriver";

// "Software\Tarsk\ScannerDriver\<prefix>\<sub>".
std::string driverKeyPath(const std::string& prefix, const char* sub);

std::optional<DWORD> readRegistryDword(const std::string& key, const char* name);

// A DWORD value of a key held open, read with one query straight into four bytes. `value` is
// set for a REG_DWORD of four bytes; a value of another type or length reads as absent (a longer
// one does not fit: ERROR_MORE_DATA). `status` tells a missing value (ERROR_FILE_NOT_FOUND) from
// a key that no longer answers (deleted while held).
struct RegistryDword {
    LSTATUS status = ERROR_SUCCESS;
    std::optional<DWORD> value;
};
RegistryDword queryRegistryDword(HKEY key, const char* name);
std::optional<std::string> readRegistryString(const std::string& key, const char* name);
std::optional<std::vector<BYTE>> readRegistryBinary(const std::string& key, const char* name);

// Creates the key when needed. Returns false when the value could not be written.
bool writeRegistryDword(const std::string& key, const char* name, DWORD value);
bool writeRegistryBinary(const std::string& key, const char* name, const void* data, DWORD size);

// A flag counts as set when its DWORD value is non-zero.
bool registryFlag(const std::string& key, const char* name);

// A folder read from the registry, in the form file names are appended to: with one trailing
// backslash (an empty folder gets one too).
std::string withTrailingBackslash(std::string folder);

}  // namespace kvarn
