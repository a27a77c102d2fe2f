// A library that breaks the rule the export check enforces: a C++ (decorated) export beside the
// C one.
#include "platform/attributes.h"

extern "C" KVARN_EXPORT int kvarnSampleExport() {
    return 1;
}

KVARN_EXPORT int kvarnSampleCpp(int value) {
    return value + 1;
}
