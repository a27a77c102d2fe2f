// Windows: global memory is the system's, but for the test hook's refusals.
#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace plat {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (testing::allocationRefused(testing::kGlobalMemory, bytes))
        return nullptr;
    return ::GlobalAlloc(flags, bytes);
}

}  // namespace plat
