// Marks the library's exports. On Windows the module definition file lists them.
#pragma once

#ifdef _WIN32
#define KVARN_EXPORT
#else
#define KVARN_EXPORT __attribute__((visibility("default")))
#endif
