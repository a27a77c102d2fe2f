// Counts of what the platform layer has handed out and not yet taken back, for leak checks in
// tests and the soak: open handles (events, threads, files) and global memory blocks. Process-wide
// figures; they cover the scanner simulator too, which shares the layer.
#pragma once

#include <cstddef>

#include "platform/attributes.h"

#ifndef _WIN32

namespace plat::diagnostics {

// Handles issued and not yet closed.
KVARN_EXPORT size_t openHandleCount();
// Global memory blocks allocated and not yet freed.
KVARN_EXPORT size_t globalBlockCount();

}  // namespace plat::diagnostics

#endif  // _WIN32
