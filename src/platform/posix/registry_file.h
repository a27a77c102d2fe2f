// The registry file: HKEY_LOCAL_MACHINE in the Windows registry export format.
//
// A document keeps every line of the file. Lines it understands (key sections and values of
// HKEY_LOCAL_MACHINE) are indexed; everything else (headers, comments, other hives, lines that
// do not parse) is kept as it was and written back unchanged. Key paths and value names compare
// without regard to case. When a value appears more than once in a key, the last one counts.
// A document is written back in the encoding it was read in: UTF-16 LE with its byte-order mark
// (as the registry editor saves), or UTF-8, with or without a mark.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace plat::posix {

struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
    bool operator==(const RegistryValue&) const = default;
};

// Splits a key path on "\" into its names, dropping empty ones, and joins them again.
std::string normalizeKeyPath(std::string_view path);

class RegistryDocument {
  public:
    // Any bytes parse; what cannot be understood is kept but not indexed.
    static RegistryDocument parse(std::string_view text);
    // A new, empty document (header only once something is added).
    RegistryDocument() = default;

    std::string serialize() const;

    // Paths are normalised (see normalizeKeyPath) and relative to HKEY_LOCAL_MACHINE.
    bool keyExists(const std::string& path) const;
    const RegistryValue* findValue(const std::string& path, std::string_view name) const;

    // Whether a key path or value name can be written in this document and read back as it is:
    // no line break, and in a UTF-16 file UTF-8 text (other bytes have no UTF-16 form).
    bool canHold(std::string_view text) const;

    // Adds a section for the key unless it exists or its path cannot be held; true when added.
    bool createKey(const std::string& path);
    // False, and nothing changed, when the path or the name cannot be held.
    bool setValue(const std::string& path, std::string_view name, const RegistryValue& value);
    // Removes every line of the value; false when there was none.
    bool deleteValue(const std::string& path, std::string_view name);

  private:
    // A value belongs to the nearest section above it; only values in sections of
    // HKEY_LOCAL_MACHINE are kValue, so an entry's place in the list decides its key.
    enum class Kind { kOther, kSection, kValue };
    struct Entry {
        Kind kind = Kind::kOther;
        std::string text;             // the line as written; continuation lines joined by '\n'
        bool inLocalMachine = false;  // sections: of HKEY_LOCAL_MACHINE (others are ignored)
        std::string key;              // sections: folded, normalised key path
        std::string name;             // values: folded name ("" = the default value)
        RegistryValue value;          // values
    };
    struct KeyIndex {
        std::vector<size_t> sections;
        std::unordered_map<std::string, size_t> values;  // folded name -> last entry
    };

    void rebuildIndex();
    void shiftIndexFrom(size_t at);
    const KeyIndex* findKey(const std::string& foldedPath) const;
    size_t insertionPoint(const KeyIndex& key) const;
    void appendSection(const std::string& path);
    void ensureHeader();

    enum class Encoding { kUtf8, kUtf8Bom, kUtf16 };

    std::vector<Entry> entries_;
    std::string lineEnd_ = "\n";
    Encoding encoding_ = Encoding::kUtf8;
    std::map<std::string, KeyIndex> keys_;  // listed keys, folded; ordered for subkey lookup
};

}  // namespace plat::posix
