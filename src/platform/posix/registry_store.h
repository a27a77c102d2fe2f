// The registry file on disk: $KVARN_REGISTRY (read at every call), default
// /etc/kvarn/registry.reg; a missing file is an empty registry, and so is a file that
// registry_source.h refuses (with one notice).
//
// Reads see the file as it is now, and an unchanged file is parsed once: the parsed file is kept
// while its device, inode, size and time stamps (ns) stay the same. A change within the time
// stamps' granularity of the last read could leave them as they were, so while the file is that
// fresh its bytes are kept too and compared with the file at each read. A change is made under
// an flock on "<file>.lock" from a fresh read, written to a temporary file in the same folder and
// renamed over the file, so no reader sees half a file and concurrent writers lose no update.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/registry_file.h"
#include "platform/posix/registry_source.h"

namespace plat::posix {

class RegistryStore {
  public:
    static RegistryStore& instance();

    // The registry as it is now; never null.
    std::shared_ptr<const RegistryDocument> current();

    // Applies change to the registry as it is now and writes the result when change sets its
    // flag; a change that does not set it leaves the document as it was. Returns change's
    // status, or the Win32 error of a failed read or write.
    using Change = std::function<LSTATUS(RegistryDocument&, bool& write)>;
    LSTATUS modify(const Change& change);

  private:
    struct Loaded {
        std::shared_ptr<const RegistryDocument> document;  // never null
        LSTATUS status = ERROR_SUCCESS;                    // not 0: the file cannot be used
        std::string notice;                                // for the sink, once
    };
    // The rest runs under mutex_.
    Loaded load(const std::string& path);
    LSTATUS changeFile(const std::string& path, const std::string& target, const Change& change,
                       std::string* notice);
    Loaded refuse(const std::string& path, const std::string& reason);
    bool cacheMatches(const std::string& path, const FileStamp& stamp) const;
    void remember(const std::string& path, const FileStamp& stamp, std::string bytes,
                  std::shared_ptr<RegistryDocument> document, long long readAt);
    std::shared_ptr<RegistryDocument> documentToChange(
        std::shared_ptr<const RegistryDocument> loaded, bool* fromCache);
    void settle(long long readAt);
    void forget();

    std::mutex mutex_;
    std::string cachedPath_;
    FileStamp cachedStamp_;
    std::shared_ptr<RegistryDocument> cached_;  // handed out as const only
    bool recheck_ = false;     // the stamp alone cannot tell: compare cachedBytes_ too
    std::string cachedBytes_;  // only while recheck_
    long long cachedAt_ = 0;   // wall-clock ns before the cached state was last read
    std::string lastRefusal_;  // what was last told to the sink, to tell it once
};

}  // namespace plat::posix
