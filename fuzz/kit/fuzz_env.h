// What every fuzz target needs around the library: a folder of the process's own, a way to
// report a broken property as a crash the fuzzer keeps, and a count of open descriptors for
// leak checks.
#pragma once

#include <cstddef>
#include <string>

namespace kvarn::fuzz {

// A fresh folder under $TMPDIR (default /tmp), made on first use and removed with everything in
// it when the process exits normally. The same for the whole process.
const std::string& processFolder();

// The folder of the running program.
std::string programFolder();

// Writes "fuzz check failed: <what>" to stderr and aborts, which the fuzzer records as a crash
// and the replay as a failed test.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define KVARN_FUZZ_CHECK(condition, ...)      \
    do {                                      \
        if (!(condition))                     \
            ::kvarn::fuzz::fail(__VA_ARGS__); \
    } while (0)

// Descriptors open in this process now.
size_t openDescriptorCount();

// Writes `bytes` to `path` (replacing it); aborts through fail() when it cannot.
void writeWholeFile(const std::string& path, const void* bytes, size_t size);

}  // namespace kvarn::fuzz
