#include "page_output.h"

#include <cstdio>

namespace kvarn::scan_tool {

namespace {

struct Conversion {
    size_t at = std::string::npos;  // where the conversion starts
    size_t length = 0;
    bool zeroPad = false;
    unsigned width = 0;
};

// The one %d conversion of `name`; false for any other %, or a second one.
bool scanConversions(const std::string& name, Conversion& found) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%')
            continue;
        if (i + 1 < name.size() && name[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        Conversion c;
        c.at = i;
        if (j < name.size() && name[j] == '0') {
            c.zeroPad = true;
            ++j;
        }
        while (j < name.size() && name[j] >= '0' && name[j] <= '9' && c.width < 100)
            c.width = c.width * 10 + static_cast<unsigned>(name[j++] - '0');
        if (j >= name.size() || name[j] != 'd' || c.width > 20 || found.at != std::string::npos)
            return false;
        c.length = j + 1 - i;
        found = c;
        i = j;
    }
    return true;
}

}  // namespace

bool findNumberPattern(const std::string& name, bool& numbered, std::string& error) {
    Conversion c;
    if (!scanConversions(name, c)) {
        error = "-o " + name + ": a name takes one page number (%d, %3d or %03d; %% for a %)";
        return false;
    }
    numbered = c.at != std::string::npos;
    return true;
}

std::string numberedName(const std::string& pattern, uint32_t page) {
    Conversion c;
    scanConversions(pattern, c);
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (i == c.at) {
            std::string digits = std::to_string(page);
            if (digits.size() < c.width)
                digits.insert(0, c.width - digits.size(), c.zeroPad ? '0' : ' ');
            out += digits;
            i += c.length - 1;
        } else {
            out += pattern[i];
            if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%')
                ++i;
        }
    }
    return out;
}

PageOutput::PageOutput(std::string name, FileFormat format, bool numbered, int pngLevel)
    : m_name(std::move(name)), m_format(format), m_numbered(numbered), m_pngLevel(pngLevel) {}

PageOutput::~PageOutput() = default;

const std::string& PageOutput::path() const {
    return m_file ? m_file->path() : m_last.empty() ? m_name : m_last;
}

std::string PageOutput::temporaryPath() const {
    return m_file ? m_file->temporaryPath() : std::string();
}

bool PageOutput::beginPage(const PageFormat& page, std::string& error) {
    ++m_pages;
    if (!m_file)
        m_file = std::make_unique<PageFile>(m_numbered ? numberedName(m_name, m_pages) : m_name,
                                            m_format, m_pngLevel);
    return m_file->begin(page, error);
}

bool PageOutput::writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes,
                           std::string& error) {
    return m_file->writeRows(rows, count, rowBytes, error);
}

bool PageOutput::endPage(std::string& error) {
    if (!m_file->endPage(error))
        return false;
    if (!m_numbered)
        return true;
    const bool committed = m_file->commit(error);
    m_last = m_file->path();
    m_file.reset();
    return committed;
}

bool PageOutput::finish(std::string& error) {
    if (m_numbered || !m_file)
        return true;
    return m_file->commit(error);
}

}  // namespace kvarn::scan_tool
