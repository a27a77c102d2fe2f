#include "platform/posix/registry_file.h"

#include <cstddef>
#include <cstdio>
#include <optional>

namespace plat::posix {

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";
// Generated hex lines are wrapped before this width, as the registry editor does.
constexpr size_t kHexLineWidth = 76;

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = fold(c);
    return result;
}

bool equalFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

bool startsWithFolded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalFolded(text.substr(0, prefix.size()), prefix);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Without blanks at either end, and without carriage returns at the end: a line of a file
// written with "\n" ends may still end in "\r" (from "\r\r\n", or a "\r\n" line among "\n"
// ones), and what it says must not change when a write turns such a "\r" into its line end.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads 1 to 8 hex digits as a number; the whole text must be digits.
std::optional<DWORD> parseHexNumber(std::string_view text) {
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    DWORD value = 0;
    for (char c : text) {
        int digit = hexDigit(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<DWORD>(digit);
    }
    return value;
}

// A quoted text at text[pos] ('"' there), with \\ and \" escapes; pos ends after the quote.
std::optional<std::string> parseQuoted(std::string_view text, size_t& pos) {
    std::string result;
    for (size_t i = pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return result;
        }
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            c = text[++i];
        }
        result += c;
    }
    return std::nullopt;
}

std::string quoted(std::string_view text) {
    std::string result = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            result += '\\';
        result += c;
    }
    return result + "\"";
}

void skipBlanks(std::string_view text, size_t& pos) {
    while (pos < text.size() && isBlank(text[pos]))
        ++pos;
}

// Parses `"Name"=` or `@=`; gives the name and the position after '='.
std::optional<std::string> parseValueName(std::string_view text, size_t& pos) {
    pos = 0;
    skipBlanks(text, pos);
    std::optional<std::string> name;
    if (pos < text.size() && text[pos] == '@') {
        name = std::string();
        ++pos;
    } else if (pos < text.size() && text[pos] == '"') {
        name = parseQuoted(text, pos);
    }
    if (!name)
        return std::nullopt;
    skipBlanks(text, pos);
    if (pos >= text.size() || text[pos] != '=')
        return std::nullopt;
    ++pos;
    skipBlanks(text, pos);
    return name;
}

bool isHexValue(std::string_view line) {
    size_t pos = 0;
    return parseValueName(line, pos) && startsWithFolded(line.substr(pos), "hex");
}

bool endsWithContinuation(std::string_view line) {
    line = trimmed(line);
    return !line.empty() && line.back() == '\\';
}

// `each` on every piece of `text` between two `separator`s, empty ones included: n separators
// make n + 1 pieces.
template <class Each>
void forEachPiece(std::string_view text, char separator, Each each) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

// A line that goes on a hex list: hex digits, commas, blanks and a final backslash.
bool isContinuationLine(std::string_view line) {
    line = trimmed(line);
    if (line.empty())
        return false;
    for (char c : line) {
        if (hexDigit(c) < 0 && c != ',' && !isBlank(c) && c != '\\')
            return false;
    }
    return true;
}

// "04,00,00,01" over one or more lines joined by '\n', each but the last ending in '\'.
std::optional<std::vector<uint8_t>> parseHexList(std::string_view text) {
    std::string list;
    forEachPiece(text, '\n', [&](std::string_view line) {
        line = trimmed(line);
        if (!line.empty() && line.back() == '\\')
            line.remove_suffix(1);
        for (char c : line) {
            if (!isBlank(c))
                list += c;
        }
    });
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        size_t end = comma == std::string::npos ? list.size() : comma;
        std::string_view token(list.data() + pos, end - pos);
        auto byte = parseHexNumber(token);
        if (!byte || token.size() > 2)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(*byte));
        pos = end + 1;  // a comma at the very end is allowed
    }
    return bytes;
}

std::optional<RegistryValue> parseData(std::string_view text) {
    RegistryValue value;
    if (!text.empty() && text[0] == '"') {
        size_t pos = 0;
        auto string = parseQuoted(text, pos);
        if (!string || !trimmed(text.substr(pos)).empty())
            return std::nullopt;
        value.type = REG_SZ;
        value.data.assign(string->begin(), string->end());
        value.data.push_back(0);
        return value;
    }
    if (startsWithFolded(text, "dword:")) {
        auto number = parseHexNumber(trimmed(text.substr(6)));
        if (!number)
            return std::nullopt;
        value.type = REG_DWORD;
        for (int shift = 0; shift < 32; shift += 8) {
            value.data.push_back(static_cast<uint8_t>(*number >> shift));
        }
        return value;
    }
    if (!startsWithFolded(text, "hex"))
        return std::nullopt;
    text.remove_prefix(3);
    value.type = REG_BINARY;
    if (!text.empty() && text[0] == '(') {
        size_t close = text.find(')');
        if (close == std::string_view::npos)
            return std::nullopt;
        auto type = parseHexNumber(text.substr(1, close - 1));
        if (!type)
            return std::nullopt;
        value.type = *type;
        text.remove_prefix(close + 1);
    }
    if (text.empty() || text[0] != ':')
        return std::nullopt;
    auto bytes = parseHexList(text.substr(1));
    if (!bytes)
        return std::nullopt;
    value.data = std::move(*bytes);
    return value;
}

// A key section line: whether it is one of HKEY_LOCAL_MACHINE, and its normalised path.
bool parseSection(std::string_view line, std::string* path) {
    line = trimmed(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return false;
    std::string_view inner = line.substr(1, line.size() - 2);
    if (!startsWithFolded(inner, kHive))
        return false;
    std::string_view rest = inner.substr(kHive.size());
    if (!rest.empty() && rest[0] != '\\')
        return false;
    *path = normalizeKeyPath(rest);
    return true;
}

// The code point of the well-formed UTF-8 sequence at text[pos] (pos moves past it), or nothing
// (pos moves one byte on).
// Bytes of the UTF-8 sequence that `lead` begins; 0 when no sequence begins with it.
size_t sequenceLength(uint8_t lead) {
    if (lead < 0x80)
        return 1;
    if (lead < 0xC2)
        return 0;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return lead < 0xF5 ? 4 : 0;
}

std::optional<uint32_t> decodeUtf8(std::string_view text, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    const size_t length = sequenceLength(lead);
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return std::nullopt;
    }
    uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        code = code << 6 | (byte(pos + i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return code;
}

bool isUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        if (!decodeUtf8(text, pos))
            return false;
    }
    return true;
}

// Text of a string value written as "text": ends in its only zero byte, fits on one line, and
// in a UTF-16 file is UTF-8 text (other bytes could not be written as they are).
bool isPlainString(const std::vector<uint8_t>& data, bool utf8Only) {
    if (data.empty() || data.back() != 0)
        return false;
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0 || data[i] == '\n' || data[i] == '\r')
            return false;
    }
    return !utf8Only ||
           isUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() - 1));
}

std::string formatHex(std::string line, const std::vector<uint8_t>& data) {
    char digits[4];
    size_t lineStart = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        line += digits;
        if (i + 1 == data.size())
            break;
        line += ',';
        if (line.size() - lineStart >= kHexLineWidth) {
            line += "\\\n  ";
            lineStart = line.size() - 2;
        }
    }
    return line;
}

std::string formatValue(std::string_view name, const RegistryValue& value, bool utf8Only) {
    std::string line = (name.empty() ? std::string("@") : quoted(name)) + "=";
    if (value.type == REG_SZ && isPlainString(value.data, utf8Only)) {
        return line + quoted(std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                              value.data.size() - 1));
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = static_cast<DWORD>(value.data[0]) | static_cast<DWORD>(value.data[1]) << 8 |
                       static_cast<DWORD>(value.data[2]) << 16 |
                       static_cast<DWORD>(value.data[3]) << 24;
        char text[20];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        return line + text;
    }
    if (value.type == REG_BINARY)
        return formatHex(line + "hex:", value.data);
    char prefix[20];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
    return formatHex(line + prefix, value.data);
}

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The registry editor saves version 5 files as UTF-16; they are read as UTF-8 text.
std::string utf16ToUtf8(std::string_view bytes) {
    std::string out;
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t code = unit(i);
        if (code >= 0xD800 && code < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        appendUtf8(out, code);
    }
    return out;
}

// UTF-16 LE with its byte-order mark; what is not UTF-8 becomes U+FFFD.
std::string utf8ToUtf16(std::string_view text) {
    std::string out = "\xFF\xFE";
    out.reserve(2 + 2 * text.size());
    auto unit = [&](uint32_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>(value >> 8);
    };
    for (size_t pos = 0; pos < text.size();) {
        uint32_t code = decodeUtf8(text, pos).value_or(0xFFFD);
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xD800 + (code >> 10));
            unit(0xDC00 + (code & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text, bool* crlf) {
    std::vector<std::string_view> lines;
    *crlf = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            if (lines.empty())
                *crlf = true;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string normalizeKeyPath(std::string_view path) {
    std::string result;
    forEachPiece(path, '\\', [&](std::string_view name) {
        if (name.empty())
            return;
        if (!result.empty())
            result += '\\';
        result.append(name);
    });
    return result;
}

RegistryDocument RegistryDocument::parse(std::string_view text) {
    RegistryDocument document;
    std::string decoded;
    if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF &&
        static_cast<uint8_t>(text[1]) == 0xFE) {
        decoded = utf16ToUtf8(text.substr(2));
        text = decoded;
        document.encoding_ = Encoding::kUtf16;
    } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        document.encoding_ = Encoding::kUtf8Bom;
        text.remove_prefix(3);
    }
    bool crlf = false;
    std::vector<std::string_view> lines = splitLines(text, &crlf);
    if (crlf)
        document.lineEnd_ = "\r\n";

    bool inLocalMachine = false;
    document.entries_.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        Entry entry;
        entry.text = std::string(lines[i]);
        std::string_view line = trimmed(lines[i]);
        if (!line.empty() && line[0] == '[') {
            entry.kind = Kind::kSection;
            std::string path;
            entry.inLocalMachine = parseSection(line, &path);
            entry.key = folded(path);
            inLocalMachine = entry.inLocalMachine;
        } else if (!line.empty() && (line[0] == '"' || line[0] == '@')) {
            // A hex list may go on over lines ending in '\'.
            if (isHexValue(line)) {
                while (endsWithContinuation(lines[i]) && i + 1 < lines.size() &&
                       isContinuationLine(lines[i + 1])) {
                    entry.text += '\n';
                    entry.text.append(lines[++i]);
                }
            }
            size_t pos = 0;
            auto name = parseValueName(entry.text, pos);
            std::optional<RegistryValue> value;
            if (name)
                value = parseData(std::string_view(entry.text).substr(pos));
            if (value && inLocalMachine) {
                entry.kind = Kind::kValue;
                entry.name = folded(*name);
                entry.value = std::move(*value);
            }
        }
        document.entries_.push_back(std::move(entry));
    }
    document.rebuildIndex();
    return document;
}

std::string RegistryDocument::serialize() const {
    std::string out = encoding_ == Encoding::kUtf8Bom ? "\xEF\xBB\xBF" : "";
    size_t size = out.size();
    for (const auto& entry : entries_)
        size += entry.text.size() + lineEnd_.size();
    out.reserve(size);
    for (const auto& entry : entries_) {
        // Continuation lines are joined by '\n' and take the file's line end.
        std::string_view text = entry.text;
        for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
            out.append(text.substr(0, end)).append(lineEnd_);
            text.remove_prefix(end + 1);
        }
        out.append(text).append(lineEnd_);
    }
    return encoding_ == Encoding::kUtf16 ? utf8ToUtf16(out) : out;
}

void RegistryDocument::rebuildIndex() {
    keys_.clear();
    KeyIndex* current = nullptr;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (entry.kind == Kind::kSection) {
            current = entry.inLocalMachine ? &keys_[entry.key] : nullptr;
            if (current)
                current->sections.push_back(i);
        } else if (entry.kind == Kind::kValue && current) {
            current->values[entry.name] = i;
        }
    }
}

const RegistryDocument::KeyIndex* RegistryDocument::findKey(const std::string& foldedPath) const {
    auto it = keys_.find(foldedPath);
    return it == keys_.end() ? nullptr : &it->second;
}

bool RegistryDocument::keyExists(const std::string& path) const {
    if (path.empty())
        return true;
    std::string key = folded(path);
    if (findKey(key))
        return true;
    // A key also exists when only its subkeys are listed.
    std::string prefix = key + "\\";
    auto it = keys_.lower_bound(prefix);
    return it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

const RegistryValue* RegistryDocument::findValue(const std::string& path,
                                                 std::string_view name) const {
    const KeyIndex* key = findKey(folded(path));
    if (!key)
        return nullptr;
    auto it = key->values.find(folded(name));
    return it == key->values.end() ? nullptr : &entries_[it->second].value;
}

// After the last value of the key's last section, so comments below the values stay below.
size_t RegistryDocument::insertionPoint(const KeyIndex& key) const {
    size_t point = key.sections.back() + 1;
    for (size_t i = point; i < entries_.size() && entries_[i].kind != Kind::kSection; ++i) {
        if (entries_[i].kind == Kind::kValue)
            point = i + 1;
    }
    return point;
}

void RegistryDocument::ensureHeader() {
    for (const auto& entry : entries_) {
        std::string_view line = trimmed(entry.text);
        if (equalFolded(line, kHeader5) || equalFolded(line, kHeader4))
            return;
    }
    Entry header;
    header.text = std::string(kHeader5);
    entries_.insert(entries_.begin(), {header, Entry{}});
}

void RegistryDocument::appendSection(const std::string& path) {
    ensureHeader();
    if (!trimmed(entries_.back().text).empty())
        entries_.push_back(Entry{});
    Entry section;
    section.kind = Kind::kSection;
    section.inLocalMachine = true;
    section.key = folded(path);
    section.text = "[" + std::string(kHive) + (path.empty() ? "" : "\\" + path) + "]";
    entries_.push_back(std::move(section));
}

bool RegistryDocument::canHold(std::string_view text) const {
    if (text.find('\n') != std::string_view::npos)
        return false;
    return encoding_ != Encoding::kUtf16 || isUtf8(text);
}

bool RegistryDocument::createKey(const std::string& path) {
    if (keyExists(path) || !canHold(path))
        return false;
    appendSection(path);
    rebuildIndex();
    return true;
}

bool RegistryDocument::setValue(const std::string& path, std::string_view name,
                                const RegistryValue& value) {
    if (!canHold(path) || !canHold(name))
        return false;
    Entry entry;
    entry.kind = Kind::kValue;
    entry.text = formatValue(name, value, encoding_ == Encoding::kUtf16);
    entry.name = folded(name);
    entry.value = value;

    if (auto key = keys_.find(folded(path)); key != keys_.end()) {
        KeyIndex& index = key->second;
        if (auto it = index.values.find(entry.name); it != index.values.end()) {
            entries_[it->second] = std::move(entry);
            return true;
        }
        const size_t at = insertionPoint(index);
        std::string foldedName = entry.name;
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        shiftIndexFrom(at);
        index.values.emplace(std::move(foldedName), at);
        return true;
    }
    appendSection(path);
    entries_.push_back(std::move(entry));
    rebuildIndex();
    return true;
}

// After an entry was inserted at `at`: every indexed entry from there on moved one down.
void RegistryDocument::shiftIndexFrom(size_t at) {
    if (at + 1 == entries_.size())
        return;
    for (auto& [path, key] : keys_) {
        for (size_t& section : key.sections)
            section += section >= at ? 1 : 0;
        for (auto& [name, value] : key.values)
            value += value >= at ? 1 : 0;
    }
}

bool RegistryDocument::deleteValue(const std::string& path, std::string_view name) {
    if (!findValue(path, name))
        return false;
    std::string key = folded(path);
    std::string wanted = folded(name);
    bool removed = false;
    bool inKey = false;
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (auto& entry : entries_) {
        if (entry.kind == Kind::kSection)
            inKey = entry.inLocalMachine && entry.key == key;
        if (inKey && entry.kind == Kind::kValue && entry.name == wanted) {
            removed = true;
            continue;
        }
        kept.push_back(std::move(entry));
    }
    entries_ = std::move(kept);
    rebuildIndex();
    return removed;
}

}  // namespace plat::posix
