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

#include "platform/posix/errors.h"

namespace plat::posix {

namespace {

constexpr const char* kDefaultRegistry = "/etc/kvarn/registry.reg";
// Wider than the time-stamp granularity of any file system we may sit on (FAT: 2 s).
constexpr long long kStampGranularityNs = 3'000'000'000LL;

std::atomic<unsigned> g_temporaryCounter{0};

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

// The file a write replaces: a symbolic link's target, so the link survives.
std::string writeTarget(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Reads the whole file; a missing file reads as empty. False with errno on another failure.
bool readWhole(const std::string& path, std::string* text) {
    text->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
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

}  // namespace

RegistryStore& RegistryStore::instance() {
    static auto* store = new RegistryStore;
    return *store;
}

bool RegistryStore::stampFile(const std::string& path, FileStamp* stamp) {
    struct stat info {};
    *stamp = FileStamp{};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    stamp->exists = true;
    stamp->device = info.st_dev;
    stamp->inode = info.st_ino;
    stamp->size = info.st_size;
    stamp->modified = nanoseconds(info.st_mtim);
    stamp->changed = nanoseconds(info.st_ctim);
    return true;
}

bool RegistryStore::cacheValid(const std::string& path, const FileStamp& stamp) const {
    if (!cached_ || path != cachedPath_ || !(stamp == cachedStamp_))
        return false;
    if (!stamp.exists)
        return true;
    // A change in the same time-stamp tick as the last one would leave the stamp as it was.
    long long lastChange = stamp.modified > stamp.changed ? stamp.modified : stamp.changed;
    return cachedAt_ - lastChange > kStampGranularityNs;
}

void RegistryStore::remember(const std::string& path, const FileStamp& stamp,
                             std::shared_ptr<const RegistryDocument> document) {
    cachedPath_ = path;
    cachedStamp_ = stamp;
    cached_ = std::move(document);
}

std::shared_ptr<const RegistryDocument> RegistryStore::current() {
    std::string path = registryPath();
    std::lock_guard<std::mutex> hold(mutex_);
    // Stamped before reading, so a change during the read shows at the next call.
    long long readAt = wallClockNs();
    FileStamp stamp;
    if (stampFile(path, &stamp) && cacheValid(path, stamp))
        return cached_;

    std::string text;
    if (!readWhole(path, &text)) {
        // An unreadable registry reads as empty; it is not cached.
        return std::make_shared<const RegistryDocument>();
    }
    auto document = std::make_shared<const RegistryDocument>(RegistryDocument::parse(text));
    remember(path, stamp, document);
    cachedAt_ = readAt;
    return document;
}

LSTATUS RegistryStore::modify(const Change& change) {
    std::string path = registryPath();
    std::string target = writeTarget(path);
    std::lock_guard<std::mutex> hold(mutex_);
    FileLock lock(target);
    if (lock.error())
        return static_cast<LSTATUS>(errorFromErrno(lock.error()));

    std::string text;
    if (!readWhole(target, &text))
        return static_cast<LSTATUS>(errorFromErrno(errno));
    auto document = std::make_shared<RegistryDocument>(RegistryDocument::parse(text));
    bool write = false;
    LSTATUS status = change(*document, write);
    if (!write)
        return status;

    if (int error = replaceFile(target, document->serialize()); error != 0) {
        cached_.reset();
        return static_cast<LSTATUS>(errorFromErrno(error));
    }
    long long writtenAt = wallClockNs();
    FileStamp stamp;
    if (stampFile(path, &stamp)) {
        remember(path, stamp, std::move(document));
        cachedAt_ = writtenAt;
    }
    return status;
}

}  // namespace plat::posix
