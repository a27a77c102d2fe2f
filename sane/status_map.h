// The library's result words as SANE statuses.
#pragma once

#include <sane/sane.h>

#include "kvarn/scanlib.h"

namespace kvarn::sane {

// The nearest SANE status to the block's status and sense words.
SANE_Status saneStatus(const SCANLIBParam& param);

}  // namespace kvarn::sane
