// The backend's debug output on stderr, at the level SANE_DEBUG_KVARN gives (0, the default,
// writes nothing; 1 errors; 3 every library command; 5 every call).
#pragma once

namespace kvarn::sane {

int debugLevel();

void debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kvarn::sane
