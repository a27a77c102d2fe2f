#include "page_output.h"

#include <cstdio>

namespace kvarn_scan {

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
    : name_(std::move(name)), format_(format), numbered_(numbered), pngLevel_(pngLevel) {}

PageOutput::~PageOutput() = default;

const std::string& PageOutput::path() const {
    return file_ ? file_->path() : last_.empty() ? name_ : last_;
}

std::string PageOutput::temporaryPath() const {
    return file_ ? file_->temporaryPath() : std::string();
}

bool PageOutput::beginPage(const PageFormat& page, std::string& error) {
    ++pages_;
    if (!file_)
        file_ = std::make_unique<PageFile>(numbered_ ? numberedName(name_, pages_) : name_, format_,
                                           pngLevel_);
    return file_->begin(page, error);
}

bool PageOutput::writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes,
                           std::string& error) {
    return file_->writeRows(rows, count, rowBytes, error);
}

bool PageOutput::endPage(std::string& error) {
    if (!file_->endPage(error))
        return false;
    if (!numbered_)
        return true;
    const bool committed = file_->commit(error);
    last_ = file_->path();
    file_.reset();
    return committed;
}

bool PageOutput::finish(std::string& error) {
    if (numbered_ || !file_)
        return true;
    return file_->commit(error);
}

}  // namespace kvarn_scan
