/*
 * Builds a chain of image stages from command-line texts. A text is split into a name and
 * arguments, the name is looked up in the catalog, the factory makes the stage, and the catalog
 * row sets it up behind the last one. Each step's resulting pixel format is handed to the next, so
 * stages are added in processing order.
 */
#include "chain.h"

#include <sstream>

namespace kvarn::ipmtool {

FilterStep parseStep(const std::string& text) {
    FilterStep step;
    const size_t colon = text.find(':');
    step.name = text.substr(0, colon);
    if (colon == std::string::npos)
        return step;
    std::istringstream args(text.substr(colon + 1));
    // An empty argument between commas is kept, but a comma at the end adds none: "N:A,,B" gives
    // three arguments, "N:A," one.
    for (std::string arg; std::getline(args, arg, ',');)
        step.args.push_back(arg);
    return step;
}

Chain::~Chain() {
    // A vector does not promise the order in which it destroys its elements, hence the explicit
    // pops.
    while (!m_stages.empty())
        m_stages.pop_back();
}

void Chain::addOwnSource(std::unique_ptr<IIpmImageSource> stage, PixelFormat format) {
    m_stages.push_back(std::move(stage));
    m_format = format;
}

Failure Chain::add(const FilterStep& step, std::string& error) {
    const ipm::FilterRow* row = ipm::findFilterRow(step.name.c_str());
    if (!row || !row->tool.setUp) {
        error = step.name + ": not a filter this tool can set up (see --list)";
        return Failure::kUsage;
    }
    if (ipm::isSourceRow(*row) != empty()) {
        error = step.name + (empty() ? ": needs a source before it" : ": is a first stage");
        return Failure::kUsage;
    }
    std::unique_ptr<IIpmImageSource> stage(GetFactoryObject(step.name.c_str()));
    if (!stage) {
        error = step.name + ": the library does not offer this filter";
        return Failure::kRun;
    }
    ipm::ToolStep setUp{
        stage.get(), empty() ? nullptr : m_stages.back().get(), step.args, m_format, {}};
    const ipm::SetUpResult result = ipm::setUpFilter(*row, setUp);
    if (result != ipm::SetUpResult::kDone) {
        error = step.name + ": " + setUp.error;
        return result == ipm::SetUpResult::kBadArguments ? Failure::kUsage : Failure::kRun;
    }
    // The chain changes only here, after set-up succeeded; on an earlier return the local pointer
    // deletes the new stage.
    m_stages.push_back(std::move(stage));
    m_format = setUp.format;
    return Failure::kNone;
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
        // Made only to learn whether the factory offers the filter, and deleted at the end of this
        // pass.
        std::unique_ptr<IIpmImageSource> probe(GetFactoryObject(row.name));
        if (!probe)
            text << "  (not in this library)";
        text << '\n';
    }
    return text.str();
}

}  // namespace kvarn::ipmtool
