// Names of status values as the log prints them (the command names are the command table's,
// api/commands.h).
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

// The status name; "Unknown Error!" for a value without one.
const char* statusName(uint16_t status);

// The dispatcher's status text: the name alone for good, busy and not-ready states, else
// "***** Error ***** name(value)", with the sense words appended for a check condition.
std::string statusText(uint16_t status, uint16_t senseKey, uint16_t senseCode,
                       uint16_t senseQualifier);

}  // namespace kvarn
