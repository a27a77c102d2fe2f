// Names of command codes and status values as the log prints them.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

// The command's name; "Not Supported Command : <code>" for a code without one.
std::string commandName(int16_t code);

// The status name; "Unknown Error!" for a value without one.
const char* statusName(uint16_t status);

// The dispatcher's status text: the name alone for good, busy and not-ready states, else
// "***** Error ***** name(value)", with the sense words appended for a check condition.
std::string statusText(uint16_t status, uint16_t senseKey, uint16_t senseCode,
                       uint16_t senseQualifier);

}  // namespace kvarn
