/*
 * Splits trace text into lines and checks them against fixed forms whose variable parts, such as
 * times and addresses, are tested by shape only.
 */
#include "ipm/kit/trace_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>

namespace kvarn::test {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A line end at the very end of the text adds no empty last line, and empty text gives no
    // lines.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool isTimeStamp(const std::string& line) {
    // Built once, on the first call. Only digit counts are checked, so month 99 would pass.
    static const std::regex form(std::string(25, ' ') +
                                 "(\x81\x40){4}   (\x81\x40){4}"
                                 "[0-9]{4}/[0-9]{2}/[0-9]{2}     [0-9]{2}:[0-9]{2}:[0-9]{2}:"
                                 "\\(-?[0-9]+\\)");
    return std::regex_match(line, form);
}

bool matchesWithHoles(const std::string& text, const std::string& pattern) {
    // Equal lengths let one index serve both strings below.
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '?') {
            // isxdigit is undefined for negative values, which a plain char can hold.
            if (!std::isxdigit(static_cast<unsigned char>(text[i])))
                return false;
        } else if (pattern[i] != text[i]) {
            return false;
        }
    }
    return true;
}

std::string traceHex(const void* p) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

}  // namespace kvarn::test
