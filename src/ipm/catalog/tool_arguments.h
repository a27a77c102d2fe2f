// Helpers for the catalog rows' set-ups: reading the command-line arguments of one filter strictly
// (a field that is not what it says is a usage error naming the field) and calling the filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter_catalog.h"

namespace kvarn::ipm {

// False, with step.error, unless the filter was given between `low` and `high` arguments.
bool argumentCount(ToolStep& step, size_t low, size_t high);

// Argument `index`, a decimal number within [low, high] (no sign on unsigned, no blanks).
bool readNumber(ToolStep& step, size_t index, const char* field, uint32_t low, uint32_t high,
                uint32_t& value);
bool readNumber(ToolStep& step, size_t index, const char* field, int32_t low, int32_t high,
                int32_t& value);
// Argument `index`, pairs of hexadecimal digits, at least one pair.
bool readHexBytes(ToolStep& step, size_t index, const char* field, std::vector<BYTE>& bytes);

// A table of `size` bytes (256 for gray, 768 for colour, red then green then blue) from argument
// 0: none (identity), "invert", "gamma=G" or "table=FILE" (a regular file of `size` bytes, or of
// 256 bytes used for every channel).
SetUpResult transferTable(ToolStep& step, size_t size, std::vector<BYTE>& table);

// kDone for S_OK; otherwise kFailed, with "<operation> answered 0x<hr>".
SetUpResult checked(ToolStep& step, HRESULT hr, const char* operation);

// setImageSource of the filter's own interface.
template <class Interface>
SetUpResult connect(ToolStep& step) {
    return checked(step, step.as<Interface>()->setImageSource(step.source), "setImageSource");
}

}  // namespace kvarn::ipm
