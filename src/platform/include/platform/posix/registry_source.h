// The registry file as bytes: what may be read as one, and how a refusal is told.
//
// Only a regular file of at most kRegistryFileLimit bytes is read. Anything else (a directory, a
// FIFO, a device, a file that is too large) is refused without blocking and without reading it:
// the library then sees an empty registry, and a tool should stop with the reason.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace plat::posix {

inline constexpr size_t kRegistryFileLimit = 8u << 20;

// What identifies one state of a file without reading it.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;  // ns
    long long changed = 0;   // ns
    bool operator==(const FileStamp&) const = default;
};

struct RegistryFile {
    enum class State { kRead, kMissing, kRefused, kFailed };
    State state = State::kMissing;
    std::string bytes;   // kRead: the whole file
    FileStamp stamp;     // kRead: of the file that was read
    std::string reason;  // kRefused, kFailed: why, in a few words ("not a regular file")
    int error = 0;       // kFailed: errno
};

// Reads the registry file at `path` (a symbolic link is followed). Any thread.
KVARN_EXPORT RegistryFile readRegistryFile(const std::string& path);

// Receives one line of text each time the registry in use comes to be refused (the same file
// refused again for the same reason is not told twice). Called on the reading thread with no
// lock held. One sink at a time: setting one replaces the last; it must stay callable until it
// is replaced or removed.
using RegistryNoticeSink = void (*)(const char* text);
KVARN_EXPORT void setRegistryNoticeSink(RegistryNoticeSink sink);
// Stops the notices if `sink` is the one set (a module that goes removes its own only).
KVARN_EXPORT void removeRegistryNoticeSink(RegistryNoticeSink sink);

// How many times this process has parsed registry file contents.
KVARN_EXPORT unsigned long long registryParseCount();

}  // namespace plat::posix
