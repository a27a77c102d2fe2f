// The filter chain of the command line: "NAME[:ARG[,ARG...]]" per filter, each created by the
// library's factory and given its parameters here.
#pragma once

#include <string>
#include <vector>

#include "image.h"
#include "kvarn/ipm.h"

namespace kvarn_ipm {

struct FilterStep {
    std::string name;
    std::vector<std::string> args;
};

FilterStep parseStep(const std::string& text);

// Creates the filter, connects it to `source` and sets its parameters; `format` is the format of
// the source's lines on entry and of the filter's on return. Null, with `error`, on failure.
IIpmImageSource* addFilter(const FilterStep& step, IIpmImageSource* source, Format& format,
                           std::string& error);

// One line per filter the tool can configure: names, arguments, formats.
std::string filterList();

}  // namespace kvarn_ipm
