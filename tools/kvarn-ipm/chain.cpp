#include "chain.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

#include "image.h"

namespace kvarn::ipmtool {

FilterStep parseStep(const std::string& text) {
    FilterStep step;
    const size_t colon = text.find(':');
    step.name = text.substr(0, colon);
    if (colon == std::string::npos)
        return step;
    std::istringstream args(text.substr(colon + 1));
    for (std::string arg; std::getline(args, arg, ',');)
        step.args.push_back(arg);
    return step;
}

Chain::~Chain() {
    while (!m_stages.empty())
        m_stages.pop_back();
    for (const std::string& path : m_storedFiles) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

void Chain::addOwnSource(std::unique_ptr<IIpmImageSource> stage, PixelFormat format) {
    m_stages.push_back(std::move(stage));
    m_format = format;
}

Failure Chain::add(const FilterStep& step, std::string& error, const std::string& shownAs) {
    const std::string& shown = shownAs.empty() ? step.name : shownAs;
    const ipm::FilterRow* row = ipm::findFilterRow(step.name.c_str());
    if (!row || !row->tool.setUp) {
        error = shown + ": not a filter this tool can set up (see --list)";
        return Failure::kUsage;
    }
    if (ipm::isSourceRow(*row) && !empty() && ipm::findFilterRow("IIpmImageSourceRotate") == row) {
        return addTurn(*row, step, error);
    }
    if (ipm::isSourceRow(*row) != empty()) {
        error = shown + (empty() ? ": needs a source before it" : ": is a first stage");
        return Failure::kUsage;
    }
    return create(*row, step, error, shown);
}

Failure Chain::create(const ipm::FilterRow& row, const FilterStep& step, std::string& error,
                      const std::string& shown) {
    std::unique_ptr<IIpmImageSource> stage(GetFactoryObject(step.name.c_str()));
    if (!stage) {
        error = shown + ": the library does not offer this filter";
        return Failure::kRun;
    }
    ipm::ToolStep setUp{
        stage.get(), empty() ? nullptr : m_stages.back().get(), step.args, m_format, {}};
    const ipm::SetUpResult result = ipm::setUpFilter(row, setUp);
    if (result != ipm::SetUpResult::kDone) {
        error = shown + ": " + setUp.error;
        return result == ipm::SetUpResult::kBadArguments ? Failure::kUsage : Failure::kRun;
    }
    m_stages.push_back(std::move(stage));
    m_format = setUp.format;
    return Failure::kNone;
}

// "IIpmImageSourceRotate:ANGLE" after other stages: their lines go into a file (each line's pixel
// bytes, no header), which the rotation source then reads as the first stage of what follows.
Failure Chain::addTurn(const ipm::FilterRow& row, const FilterStep& step, std::string& error) {
    const char* mode = m_format == PixelFormat::kBitonal ? "0"
                       : m_format == PixelFormat::kGray  ? "2"
                       : m_format == PixelFormat::kColor ? "5"
                                                         : nullptr;
    if (step.args.size() != 1) {
        error = step.name + ": after other stages it takes one argument, ANGLE";
        return Failure::kUsage;
    }
    if (!mode) {
        error = step.name + ": does not take " + ipm::pixelFormatName(m_format) + " lines";
        return Failure::kUsage;
    }
    std::string path;
    DWORD width = 0, height = 0;
    if (!storeLines(path, width, height, error)) {
        error = step.name + ": " + error;
        return Failure::kRun;
    }
    const FilterStep stored{
        step.name,
        {mode, std::to_string(width), std::to_string(height), "1", "0", step.args[0], path}};
    return create(row, stored, error, step.name);
}

bool Chain::storeLines(std::string& path, DWORD& width, DWORD& height, std::string& error) {
    IIpmImageSource& source = last();
    const HRESULT hr = source.initialize();
    if (hr != S_OK) {
        char text[64];
        std::snprintf(text, sizeof text, "initialize before it answered 0x%08x",
                      static_cast<unsigned>(hr));
        error = text;
        return false;
    }
    width = source.getImageWidth();
    height = source.getImageHeight();
    const DWORD stride = source.getLineBufferSize();
    const uint64_t row = rowBytes(m_format, width);
    error = tooLarge("the image to turn", m_format, width, height);
    if (error.empty() && stride < row)
        error = "the lines before it are shorter than their width";
    std::random_device random;
    path =
        (std::filesystem::temp_directory_path() / ("kvarn-ipm-" + std::to_string(random()) + "-" +
                                                   std::to_string(m_storedFiles.size()) + ".raw"))
            .string();
    std::FILE* file = error.empty() ? std::fopen(path.c_str(), "wb") : nullptr;
    if (file)
        m_storedFiles.push_back(path);
    else if (error.empty())
        error = "cannot write " + path;
    std::vector<BYTE> lines(file ? size_t{stride} * 64 : 0);
    for (DWORD y = 0; file && error.empty() && y < height;) {
        const DWORD n = std::min<DWORD>(64, height - y);
        DWORD bytes = 0;
        if (source.getLinesData(n, lines.data(), &bytes) != S_OK) {
            error = "getLinesData before it failed at line " + std::to_string(y);
            break;
        }
        for (DWORD k = 0; k < n; ++k, ++y) {
            if (std::fwrite(lines.data() + size_t{k} * stride, 1, row, file) != row)
                error = "cannot write " + path;
        }
    }
    if (file && std::fclose(file) != 0 && error.empty())
        error = "cannot write " + path;
    source.uninitialize();
    return error.empty();
}

std::string filterList() {
    std::ostringstream text;
    for (const ipm::FilterRow& row : ipm::filterCatalog()) {
        if (!row.tool.setUp)
            continue;
        text << "  " << row.name;
        if (row.otherName)
            text << " | " << row.otherName;
        if (row.tool.usage[0])
            text << "  " << row.tool.usage;
        if (ipm::isSourceRow(row))
            text << "  (INPUT: a first stage)";
        std::unique_ptr<IIpmImageSource> probe(GetFactoryObject(row.name));
        if (!probe)
            text << "  (not in this library)";
        text << '\n';
    }
    return text.str();
}

}  // namespace kvarn::ipmtool
