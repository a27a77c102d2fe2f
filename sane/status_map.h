// The library's result words as SANE statuses and as text for the debug output.
#pragma once

#include <sane/sane.h>

#include <string>

#include "kvarn/scanlib.h"

namespace kvarn::sane {

// The nearest SANE status to the block's status and sense words.
SANE_Status saneStatus(const SCANLIBParam& param);

// "STATUS_CHECKCONDITION(2) sense 3/3Ah/00h".
std::string describeResult(const SCANLIBParam& param);

}  // namespace kvarn::sane
