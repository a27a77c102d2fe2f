#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kvarn::sane {

int debugLevel() {
    // Read at every call: cheap, and a front end may set it after loading the backend.
    const char* text = std::getenv("SANE_DEBUG_KVARN");
    return text ? std::atoi(text) : 0;
}

void debug(int level, const char* format, ...) {
    if (level > debugLevel())
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "[kvarn] %s\n", line);
}

}  // namespace kvarn::sane
