#include "tool_arguments.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvarn::ipm {

namespace {

template <class Number>
bool readDecimal(ToolStep& step, size_t index, const char* field, Number low, Number high,
                 Number& value) {
    const std::string& text = step.args[index];
    Number parsed{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || text[0] == '+' || ec != std::errc() || end != text.data() + text.size() ||
        parsed < low || parsed > high) {
        step.error = std::string(field) + " must be a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not \"" + text + "\"";
        return false;
    }
    value = parsed;
    return true;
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

void identity(std::vector<BYTE>& table) {
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<BYTE>(i % 256);
}

bool gammaTable(ToolStep& step, const std::string& text, std::vector<BYTE>& table) {
    double gamma = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gamma);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(gamma > 0) ||
        !std::isfinite(gamma)) {
        step.error = "gamma must be a number above 0, not \"" + text + "\"";
        return false;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        const double v = 255.0 * std::pow(static_cast<double>(i % 256) / 255.0, 1.0 / gamma);
        table[i] = static_cast<BYTE>(std::lround(v));
    }
    return true;
}

// Only a regular file of the size a table has is read: no directory, device or pipe.
SetUpResult tableFile(ToolStep& step, const std::string& path, std::vector<BYTE>& table) {
    const auto refuse = [&](const std::string& reason) {
        step.error = "cannot read " + path + ": " + reason;
        return SetUpResult::kFailed;
    };
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec)
        return refuse(ec.message());
    if (!std::filesystem::is_regular_file(status))
        return refuse("not a regular file");
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return refuse(ec.message());
    if (size != table.size() && size != 256) {
        return refuse("holds " + std::to_string(size) + " bytes, a table 256" +
                      (table.size() != 256 ? " or " + std::to_string(table.size()) : "") +
                      " bytes");
    }
    std::vector<BYTE> bytes(static_cast<size_t>(size));
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return refuse("cannot be opened");
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (got != bytes.size())
        return refuse("read " + std::to_string(got) + " of its " + std::to_string(size) + " bytes");
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = bytes[i % bytes.size()];
    return SetUpResult::kDone;
}

}  // namespace

bool argumentCount(ToolStep& step, size_t low, size_t high) {
    const size_t n = step.args.size();
    if (n >= low && n <= high)
        return true;
    if (high == 0) {
        step.error = "takes no arguments";
    } else if (low == high) {
        step.error = "takes " + std::to_string(low) + " argument" + (low == 1 ? "" : "s") +
                     ", not " + std::to_string(n);
    } else {
        step.error = "takes " + std::to_string(low) + " to " + std::to_string(high) +
                     " arguments, not " + std::to_string(n);
    }
    return false;
}

bool readNumber(ToolStep& step, size_t index, const char* field, uint32_t low, uint32_t high,
                uint32_t& value) {
    return readDecimal(step, index, field, low, high, value);
}

bool readNumber(ToolStep& step, size_t index, const char* field, int32_t low, int32_t high,
                int32_t& value) {
    return readDecimal(step, index, field, low, high, value);
}

bool readHexBytes(ToolStep& step, size_t index, const char* field, std::vector<BYTE>& bytes) {
    const std::string& text = step.args[index];
    bytes.clear();
    bool ok = !text.empty() && text.size() % 2 == 0;
    for (size_t i = 0; ok && i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        ok = high >= 0 && low >= 0;
        if (ok)
            bytes.push_back(static_cast<BYTE>(high << 4 | low));
    }
    if (!ok) {
        step.error =
            std::string(field) + " must be pairs of hexadecimal digits, not \"" + text + "\"";
    }
    return ok;
}

SetUpResult transferTable(ToolStep& step, size_t size, std::vector<BYTE>& table) {
    table.assign(size, 0);
    identity(table);
    if (!argumentCount(step, 0, 1))
        return SetUpResult::kBadArguments;
    if (step.args.empty())
        return SetUpResult::kDone;
    const std::string& arg = step.args[0];
    if (arg == "invert") {
        for (BYTE& b : table)
            b = static_cast<BYTE>(255 - b);
        return SetUpResult::kDone;
    }
    if (arg.starts_with("gamma="))
        return gammaTable(step, arg.substr(6), table) ? SetUpResult::kDone
                                                      : SetUpResult::kBadArguments;
    if (arg.starts_with("table=") && arg.size() > 6)
        return tableFile(step, arg.substr(6), table);
    step.error = "the table is invert, gamma=G or table=FILE, not \"" + arg + "\"";
    return SetUpResult::kBadArguments;
}

SetUpResult checked(ToolStep& step, HRESULT hr, const char* operation) {
    if (hr == S_OK)
        return SetUpResult::kDone;
    char text[96];
    std::snprintf(text, sizeof text, "%s answered 0x%08x", operation, static_cast<unsigned>(hr));
    step.error = text;
    return SetUpResult::kFailed;
}

}  // namespace kvarn::ipm
