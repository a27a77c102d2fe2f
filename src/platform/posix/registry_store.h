// The registry file on disk: $KVARN_REGISTRY (read at every call), default
// /etc/kvarn/registry.reg; a missing file is an empty registry.
//
// Reads see the file as it is now: the parsed file is kept while its inode, size and time
// stamps stay the same and it was last changed well before it was read (a change within the
// time stamps' granularity could otherwise go unseen). A change is made under an flock on
// "<file>.lock" from a fresh read, written to a temporary file in the same folder and renamed
// over the file, so no reader sees half a file and concurrent writers lose no update.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/registry_file.h"

namespace plat::posix {

class RegistryStore {
  public:
    static RegistryStore& instance();

    // The registry as it is now; never null.
    std::shared_ptr<const RegistryDocument> current();

    // Applies change to the registry as it is now and writes the result when change sets its
    // flag. Returns change's status, or the Win32 error of a failed write.
    using Change = std::function<LSTATUS(RegistryDocument&, bool& write)>;
    LSTATUS modify(const Change& change);

  private:
    struct FileStamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified = 0;  // ns
        long long changed = 0;   // ns
        bool operator==(const FileStamp&) const = default;
    };
    // False when the file cannot be looked at (a missing file has a stamp: it does not exist).
    static bool stampFile(const std::string& path, FileStamp* stamp);
    void remember(const std::string& path, const FileStamp& stamp,
                  std::shared_ptr<const RegistryDocument> document);
    bool cacheValid(const std::string& path, const FileStamp& stamp) const;

    std::mutex mutex_;
    std::string cachedPath_;
    FileStamp cachedStamp_;
    long long cachedAt_ = 0;  // wall-clock ns when the cached file was read
    std::shared_ptr<const RegistryDocument> cached_;
};

}  // namespace plat::posix
