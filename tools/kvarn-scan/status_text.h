// Command results in words a person understands.
#pragma once

#include <cstdint>
#include <string>

#include "kvarn/scanlib.h"

namespace kvarn_scan {

// The library's name of a status value ("STATUS_CHECKCONDITION"), or "unknown status".
const char* statusName(uint16_t status);

// One line: the status name and value and what it means; with a check condition also the sense
// key, code and qualifier and what they mean.
std::string describeResult(const SCANLIBParam& param);

}  // namespace kvarn_scan
