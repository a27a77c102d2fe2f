#include "platform/posix/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/errors.h"

namespace plat::posix {

namespace {

constexpr const char* kDefaultRegistry = "/etc/kvarn/registry.reg";
// How long after a change another change could leave the same time stamps. A file system that
// keeps whole seconds only (FAT: 2 s) needs seconds; one that keeps nanoseconds stamps with the
// kernel's coarse clock, whose tick is at most 10 ms.
constexpr long long kCoarseStampWindowNs = 3'000'000'000LL;
constexpr long long kFineStampWindowNs = 50'000'000LL;
// What a write to a file refused as the registry answers (ERROR_BADDB).
constexpr LSTATUS kErrorRefusedRegistry = 1009;

std::atomic<unsigned> g_temporaryCounter{0};
std::atomic<unsigned long long> g_parses{0};
std::atomic<RegistryNoticeSink> g_noticeSink{nullptr};

std::string registryPath() {
    const char* path = std::getenv("KVARN_REGISTRY");
    return path && *path ? path : kDefaultRegistry;
}

long long nanoseconds(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
}

long long wallClockNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

FileStamp stampOf(const struct stat& info) {
    FileStamp stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = nanoseconds(info.st_mtim);
    stamp.changed = nanoseconds(info.st_ctim);
    return stamp;
}

// Why a file cannot be the registry; empty when it can.
std::string refusalOf(const struct stat& info) {
    if (S_ISDIR(info.st_mode))
        return "not a regular file (a directory)";
    if (S_ISFIFO(info.st_mode))
        return "not a regular file (a FIFO)";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return "not a regular file (a device)";
    if (S_ISSOCK(info.st_mode))
        return "not a regular file (a socket)";
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    if (static_cast<unsigned long long>(info.st_size) > kRegistryFileLimit)
        return "larger than " + std::to_string(kRegistryFileLimit) + " bytes";
    return {};
}

long long stampWindow(const FileStamp& stamp) {
    constexpr long long kSecond = 1'000'000'000LL;
    const bool wholeSeconds = stamp.modified % kSecond == 0 && stamp.changed % kSecond == 0;
    return wholeSeconds ? kCoarseStampWindowNs : kFineStampWindowNs;
}

bool isMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

RegistryFile failed(int error) {
    RegistryFile file;
    file.state = isMissing(error) ? RegistryFile::State::kMissing : RegistryFile::State::kFailed;
    file.error = error;
    file.reason = std::strerror(error);
    return file;
}

RegistryFile refused(std::string reason) {
    RegistryFile file;
    file.state = RegistryFile::State::kRefused;
    file.reason = std::move(reason);
    return file;
}

// Reads at most one byte past the limit, so a file that grows while it is read is caught too.
bool readUpToLimit(int fd, size_t expected, std::string* bytes) {
    bytes->clear();
    bytes->reserve(std::min(expected, kRegistryFileLimit) + 1);
    char buffer[65536];
    while (bytes->size() <= kRegistryFileLimit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        bytes->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file a write replaces: a symbolic link's target, so the link survives.
std::string writeTarget(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Creates a temporary file beside the target; the process's umask applies to a new registry.
int createTemporary(const std::string& target, std::string* name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = target + ".tmp." + std::to_string(::getpid()) + "." +
                std::to_string(g_temporaryCounter.fetch_add(1));
        int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Writes text to target by rename; 0 or the errno of the failure.
int replaceFile(const std::string& target, const std::string& text) {
    std::string temporary;
    int fd = createTemporary(target, &temporary);
    if (fd < 0)
        return errno;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777);
    bool written = writeWhole(fd, text);
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && written)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporary.c_str());
    return error;
}

// Holds an exclusive flock on "<target>.lock" for its lifetime.
class FileLock {
  public:
    explicit FileLock(const std::string& target) {
        fd_ = ::open((target + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

const std::shared_ptr<const RegistryDocument>& emptyDocument() {
    static const auto* empty =
        new std::shared_ptr<const RegistryDocument>(std::make_shared<RegistryDocument>());
    return *empty;
}

void tell(const std::string& notice) {
    if (notice.empty())
        return;
    if (RegistryNoticeSink sink = g_noticeSink.load())
        sink(notice.c_str());
}

}  // namespace

RegistryFile readRegistryFile(const std::string& path) {
    // Looked at before it is opened: a FIFO or a device is never opened.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return failed(errno);
    if (std::string why = refusalOf(info); !why.empty())
        return refused(std::move(why));
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    RegistryFile file;
    // The file may have been replaced since: what counts is what was opened.
    if (::fstat(fd, &info) != 0) {
        file = failed(errno);
    } else if (std::string why = refusalOf(info); !why.empty()) {
        file = refused(std::move(why));
    } else if (!readUpToLimit(fd, static_cast<size_t>(info.st_size), &file.bytes)) {
        file = failed(errno);
    } else if (file.bytes.size() > kRegistryFileLimit) {
        file = refused("larger than " + std::to_string(kRegistryFileLimit) + " bytes");
    } else {
        file.state = RegistryFile::State::kRead;
        file.stamp = stampOf(info);
    }
    ::close(fd);
    return file;
}

void setRegistryNoticeSink(RegistryNoticeSink sink) {
    g_noticeSink.store(sink);
}

void removeRegistryNoticeSink(RegistryNoticeSink sink) {
    g_noticeSink.compare_exchange_strong(sink, nullptr);
}

unsigned long long registryParseCount() {
    return g_parses.load();
}

RegistryStore& RegistryStore::instance() {
    static auto* store = new RegistryStore;
    return *store;
}

bool RegistryStore::cacheMatches(const std::string& path, const FileStamp& stamp) const {
    return cached_ && path == cachedPath_ && stamp == cachedStamp_;
}

void RegistryStore::remember(const std::string& path, const FileStamp& stamp, std::string bytes,
                             std::shared_ptr<RegistryDocument> document, long long readAt) {
    cachedPath_ = path;
    cachedStamp_ = stamp;
    cached_ = std::move(document);
    cachedBytes_ = std::move(bytes);
    recheck_ = true;
    settle(readAt);
}

// A change after readAt gets time stamps later than the file's last change once readAt is a
// stamp window past it; from then on the stamp alone tells. Until then each read compares the
// bytes, which costs no more than the window itself.
void RegistryStore::settle(long long readAt) {
    cachedAt_ = readAt;
    const long long lastChange = std::max(cachedStamp_.modified, cachedStamp_.changed);
    if (recheck_ && cachedAt_ - lastChange > stampWindow(cachedStamp_)) {
        recheck_ = false;
        std::string().swap(cachedBytes_);
    }
}

void RegistryStore::forget() {
    cached_.reset();
    std::string().swap(cachedBytes_);
    recheck_ = false;
}

RegistryStore::Loaded RegistryStore::refuse(const std::string& path, const std::string& reason) {
    Loaded loaded{emptyDocument(), kErrorRefusedRegistry, {}};
    std::string refusal = path + ": " + reason;
    if (refusal != lastRefusal_) {
        lastRefusal_ = refusal;
        loaded.notice =
            "registry file " + path + " refused, " + reason + "; it reads as an empty registry";
    }
    return loaded;
}

RegistryStore::Loaded RegistryStore::load(const std::string& path) {
    // Taken before the file is looked at, so a change during the read shows at the next call.
    const long long readAt = wallClockNs();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && refusalOf(info).empty() &&
        cacheMatches(path, stampOf(info)) && !recheck_) {
        return {cached_, ERROR_SUCCESS, {}};
    }
    RegistryFile file = readRegistryFile(path);
    switch (file.state) {
        case RegistryFile::State::kMissing:
            lastRefusal_.clear();
            return {emptyDocument(), ERROR_SUCCESS, {}};
        case RegistryFile::State::kRefused:
            return refuse(path, file.reason);
        case RegistryFile::State::kFailed:
            // An unreadable registry reads as empty; a write to it fails.
            return {emptyDocument(), static_cast<LSTATUS>(errorFromErrno(file.error)), {}};
        case RegistryFile::State::kRead:
            break;
    }
    lastRefusal_.clear();
    if (cacheMatches(path, file.stamp) && (!recheck_ || file.bytes == cachedBytes_)) {
        settle(readAt);
        return {cached_, ERROR_SUCCESS, {}};
    }
    auto document = std::make_shared<RegistryDocument>(RegistryDocument::parse(file.bytes));
    g_parses.fetch_add(1);
    remember(path, file.stamp, std::move(file.bytes), document, readAt);
    return {document, ERROR_SUCCESS, {}};
}

// The cached document itself when no reader holds it (it is taken out of the cache, as it is
// about to change), else a copy. Readers get new references only under mutex_, so a count of one
// stays one.
std::shared_ptr<RegistryDocument> RegistryStore::documentToChange(
    std::shared_ptr<const RegistryDocument> loaded, bool* fromCache) {
    *fromCache = false;
    if (cached_ && loaded == cached_) {
        loaded.reset();
        if (cached_.use_count() == 1) {
            *fromCache = true;
            return std::move(cached_);
        }
        return std::make_shared<RegistryDocument>(*cached_);
    }
    return std::make_shared<RegistryDocument>(*loaded);
}

std::shared_ptr<const RegistryDocument> RegistryStore::current() {
    const std::string path = registryPath();
    Loaded loaded;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        loaded = load(path);
    }
    tell(loaded.notice);
    return loaded.document;
}

LSTATUS RegistryStore::modify(const Change& change) {
    const std::string path = registryPath();
    std::string notice;
    LSTATUS status = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        status = changeFile(path, writeTarget(path), change, &notice);
    }
    tell(notice);
    return status;
}

LSTATUS RegistryStore::changeFile(const std::string& path, const std::string& target,
                                  const Change& change, std::string* notice) {
    // A file refused as the registry gets no lock file beside it and is not replaced.
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        if (std::string why = refusalOf(info); !why.empty()) {
            Loaded loaded = refuse(path, why);
            *notice = loaded.notice;
            return loaded.status;
        }
    }
    FileLock lock(target);
    if (lock.error())
        return static_cast<LSTATUS>(errorFromErrno(lock.error()));
    Loaded loaded = load(path);
    *notice = loaded.notice;
    if (loaded.status != ERROR_SUCCESS)
        return loaded.status;

    bool fromCache = false;
    auto document = documentToChange(std::move(loaded.document), &fromCache);
    bool write = false;
    LSTATUS result = change(*document, write);
    if (!write) {
        if (fromCache)
            cached_ = std::move(document);  // unchanged
        return result;
    }
    std::string bytes = document->serialize();
    // A file past the limit would be refused at the next read, every other value with it.
    if (bytes.size() > kRegistryFileLimit) {
        forget();
        return ERROR_OUTOFMEMORY;
    }
    const long long writtenAt = wallClockNs();
    if (int error = replaceFile(target, bytes); error != 0) {
        forget();
        return static_cast<LSTATUS>(errorFromErrno(error));
    }
    if (::stat(path.c_str(), &info) == 0)
        remember(path, stampOf(info), std::move(bytes), std::move(document), writtenAt);
    else
        forget();
    return result;
}

}  // namespace plat::posix
