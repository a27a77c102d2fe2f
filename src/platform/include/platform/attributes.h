// Compiler attributes of the project's own code.
#pragma once

// A function a shared library exports. On Windows each module's definition file (.def) lists its
// exports; elsewhere the same list becomes the library's version script, and this marks the
// definitions visible to it.
#ifdef _WIN32
#define KVARN_EXPORT
#else
#define KVARN_EXPORT __attribute__((visibility("default")))
#endif

// A printf-style function: argument `args` onwards are checked against the format at `fmt`.
#if defined(__GNUC__)
#define KVARN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KVARN_PRINTF(fmt, args)
#endif
