// The registry file's parser and writer on any bytes. Any bytes parse; writing the document and
// reading it back gives every value it had; one change (set a value, create a key, delete a
// value), written and read back, shows that change and every other value as it was, and the
// file keeps its encoding (UTF-16 with its mark, UTF-8 with or without one).
//
// Input: a 12-byte header, the data of the change, the change's own key and value name, then the
// file.
//   0     bits 0-1 the change: 0 or 1 set a value, 2 create a key, 3 delete a value;
//         bit 2 widens the file byte for byte to UTF-16 LE with its mark
//   1, 2  the key and the value name: for an even byte one the file names (byte / 2 modulo
//         their count), for an odd one the input's own
//   3     the type: REG_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ, REG_EXPAND_SZ, else bytes 4-7
//   8     bytes of data; 9 bytes of the own key; 10 bytes of the own name; 11 unused
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"
#include "platform/posix/registry_file.h"

namespace {

using kvarn::fuzz::FuzzInput;
using plat::posix::normalizeKeyPath;
using plat::posix::RegistryDocument;
using plat::posix::RegistryValue;

// Files above this are not looked at: the library reads at most 8 MiB, and the checks below
// compare every name with every key.
constexpr size_t kMaxFile = 64 << 10;
constexpr size_t kMaxNames = 48;
// Types the platform header does not name.
constexpr DWORD kRegExpandSz = 2;
constexpr DWORD kRegMultiSz = 7;

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = fold(c);
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The file as UTF-8 text: a UTF-16 file (with its mark) is decoded, lone surrogates as U+FFFD.
std::string textOf(std::string_view file) {
    if (file.size() < 2 || file.substr(0, 2) != "\xFF\xFE")
        return std::string(file);
    std::string out;
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(file[i]) |
                                     static_cast<uint8_t>(file[i + 1]) << 8);
    };
    for (size_t i = 2; i + 1 < file.size(); i += 2) {
        uint32_t code = unit(i);
        if (code >= 0xD800 && code < 0xDC00 && i + 3 < file.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::string widenedToUtf16(std::string_view bytes) {
    std::string out = "\xFF\xFE";
    for (char c : bytes) {
        out += c;
        out += '\0';
    }
    return out;
}

// What the file's mark says its encoding is.
enum class Encoding { kPlain, kUtf8Mark, kUtf16 };
Encoding encodingOf(std::string_view file) {
    if (file.substr(0, 2) == "\xFF\xFE")
        return Encoding::kUtf16;
    if (file.substr(0, 3) == "\xEF\xBB\xBF")
        return Encoding::kUtf8Mark;
    return Encoding::kPlain;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const size_t length = lead < 0x80   ? 1
                              : lead < 0xC2 ? 0
                              : lead < 0xE0 ? 2
                              : lead < 0xF0 ? 3
                              : lead < 0xF5 ? 4
                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;
        uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3Fu);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

// A key path or value name a file of this encoding can hold: one line, and UTF-8 in UTF-16.
bool holdable(std::string_view text, Encoding encoding) {
    return text.find('\n') == std::string_view::npos &&
           (encoding != Encoding::kUtf16 || isUtf8(text));
}

// The keys and value names the text appears to name, as the API would pass them: keys
// normalised and relative to HKEY_LOCAL_MACHINE, names unquoted. A rough reading is enough: the
// checks compare the document before and after for each of them.
struct Names {
    std::vector<std::string> keys{"", "Software\\Tarsk\\ScannerDriver\\Kvar\\Debug"};
    std::vector<std::string> values{""};
};

void addOnce(std::vector<std::string>& list, std::string name, bool always = false) {
    if (list.size() >= kMaxNames && !always)
        return;
    for (const auto& known : list) {
        if (folded(known) == folded(name))
            return;
    }
    list.push_back(std::move(name));
}

Names namesIn(std::string_view text) {
    Names names;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string_view path = line.substr(1, line.size() - 2);
            constexpr std::string_view kHive = "hkey_local_machine";
            if (folded(path.substr(0, kHive.size())) == kHive)
                path.remove_prefix(kHive.size());
            addOnce(names.keys, normalizeKeyPath(path));
        } else if (!line.empty() && line.front() == '"') {
            std::string name;
            for (size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '\\' || line[i + 1] == '"'))
                    ++i;
                name += line[i];
            }
            addOnce(names.values, std::move(name));
        }
    }
    return names;
}

// Every value and key the names name, as a document holds them.
struct Snapshot {
    std::map<std::pair<std::string, std::string>, std::optional<RegistryValue>> values;
    std::map<std::string, bool> keys;
};

Snapshot snapshotOf(const RegistryDocument& document, const Names& names) {
    Snapshot snapshot;
    for (const auto& key : names.keys) {
        snapshot.keys[folded(key)] = document.keyExists(key);
        for (const auto& name : names.values) {
            const RegistryValue* value = document.findValue(key, name);
            snapshot.values[{folded(key), folded(name)}] =
                value ? std::optional<RegistryValue>(*value) : std::nullopt;
        }
    }
    return snapshot;
}

const char* describe(const std::optional<RegistryValue>& value) {
    return value ? "a value" : "no value";
}

// Every value and key of `before` is in `after` as it was, except the value `changed` names.
void checkKept(const Snapshot& before, const Snapshot& after,
               const std::pair<std::string, std::string>* changed, const char* step) {
    for (const auto& [id, value] : before.values) {
        if (changed && id == *changed)
            continue;
        const auto& now = after.values.at(id);
        KVARN_FUZZ_CHECK(now == value, "%s: value \"%s\" of key \"%s\" changed from %s to %s", step,
                         id.second.c_str(), id.first.c_str(), describe(value), describe(now));
    }
    for (const auto& [key, existed] : before.keys) {
        KVARN_FUZZ_CHECK(!existed || after.keys.at(key), "%s: key \"%s\" was lost", step,
                         key.c_str());
    }
}

RegistryValue valueFrom(FuzzInput& header, uint8_t typeChoice, std::vector<uint8_t> data) {
    RegistryValue value;
    switch (typeChoice % 6) {
        case 0:
            value.type = REG_SZ;
            break;
        case 1:
            value.type = REG_DWORD;
            break;
        case 2:
            value.type = REG_BINARY;
            break;
        case 3:
            value.type = kRegMultiSz;
            break;
        case 4:
            value.type = kRegExpandSz;
            break;
        default:
            value.type = header.u32();
            break;
    }
    value.data = std::move(data);
    return value;
}

// As a C string from the API: up to its first zero byte.
std::string cString(const std::vector<uint8_t>& bytes) {
    std::string out(bytes.begin(), bytes.end());
    return out.substr(0, out.find('\0'));
}

std::string chosen(const std::vector<std::string>& list, uint8_t index, const std::string& own) {
    return index % 2 == 0 ? list[index / 2 % list.size()] : own;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t change = input.byte();
    const uint8_t keyIndex = input.byte();
    const uint8_t nameIndex = input.byte();
    const uint8_t typeChoice = input.byte();
    const std::vector<uint8_t> rawTypeBytes = input.bytes(4);
    FuzzInput rawType(rawTypeBytes.data(), rawTypeBytes.size());
    const uint8_t dataLength = input.byte();
    const uint8_t ownKeyLength = input.byte();
    const uint8_t ownNameLength = input.byte();
    input.byte();
    const std::vector<uint8_t> valueBytes = input.bytes(dataLength);
    const std::string ownKey = normalizeKeyPath(cString(input.bytes(ownKeyLength)));
    const std::string ownName = cString(input.bytes(ownNameLength));
    std::string file(input.rest());
    if (file.size() > kMaxFile)
        return 0;
    if (change & 4)
        file = widenedToUtf16(file);

    // Parsed, written and read back unchanged.
    RegistryDocument document = RegistryDocument::parse(file);
    Names names = namesIn(textOf(file));
    const std::string key = chosen(names.keys, keyIndex, ownKey);
    const std::string name = chosen(names.values, nameIndex, ownName);
    addOnce(names.keys, key, true);
    addOnce(names.values, name, true);
    const Snapshot parsed = snapshotOf(document, names);
    const std::string rewritten = document.serialize();
    checkKept(parsed, snapshotOf(RegistryDocument::parse(rewritten), names), nullptr,
              "unchanged write");

    // One change, written and read back.
    const std::pair<std::string, std::string> id{folded(key), folded(name)};
    const RegistryValue value = valueFrom(rawType, typeChoice, valueBytes);
    const Encoding encoding = encodingOf(rewritten);
    bool changed = false;
    switch (change & 3) {
        case 2:
            changed = document.createKey(key);
            KVARN_FUZZ_CHECK(changed == (holdable(key, encoding) && !parsed.keys.at(id.first)),
                             "createKey(\"%s\") answered %d", key.c_str(), changed);
            break;
        case 3:
            changed = document.deleteValue(key, name);
            KVARN_FUZZ_CHECK(changed == parsed.values.at(id).has_value(),
                             "delete answered %d for a value that %s", changed,
                             parsed.values.at(id) ? "exists" : "does not exist");
            break;
        default:
            changed = document.setValue(key, name, value);
            KVARN_FUZZ_CHECK(changed == (holdable(key, encoding) && holdable(name, encoding)),
                             "setValue(\"%s\", \"%s\") answered %d", key.c_str(), name.c_str(),
                             changed);
            break;
    }
    const std::string written = document.serialize();
    const RegistryDocument reread = RegistryDocument::parse(written);
    const Snapshot after = snapshotOf(reread, names);
    checkKept(parsed, after, changed && (change & 3) != 2 ? &id : nullptr, "change");
    KVARN_FUZZ_CHECK(encodingOf(written) == encoding, "the write changed the file's encoding");
    if (!changed)
        return 0;
    switch (change & 3) {
        case 2:
            KVARN_FUZZ_CHECK(reread.keyExists(key), "created key \"%s\" does not read back",
                             key.c_str());
            break;
        case 3:
            KVARN_FUZZ_CHECK(!reread.findValue(key, name), "deleted value \"%s\" reads back",
                             name.c_str());
            break;
        default: {
            const RegistryValue* back = reread.findValue(key, name);
            KVARN_FUZZ_CHECK(back && *back == value,
                             "value \"%s\" of key \"%s\" (type %u, %zu bytes) reads back as %s",
                             name.c_str(), key.c_str(), static_cast<unsigned>(value.type),
                             value.data.size(), back ? "another value" : "nothing");
            break;
        }
    }
    return 0;
}
