// Conditions a POSIX test sets up for the calls it makes, each undone when its object goes.
// Linux only.
#pragma once

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvarn::test {

// Permission errors for tests that may run as root: the calling thread gives up the capabilities
// that let root pass over a file's mode bits, so a file's mode counts as it does for any user.
// Capabilities are per thread here, so other threads keep theirs.
class FileModesApply {
  public:
    FileModesApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        constexpr unsigned kOverrides =
            1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER;
        reduced[0].effective &= ~kOverrides;
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~FileModesApply() {
        if (active_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    FileModesApply(const FileModesApply&) = delete;
    FileModesApply& operator=(const FileModesApply&) = delete;

    // False when the thread's capabilities could not be changed (the modes may not count).
    bool active() const { return active_; }
    // Whether a file's mode keeps this thread out as it would any user.
    bool modesCount() const { return active_ || ::geteuid() != 0; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// A resource limit's soft value, for the whole process.
class ScopedLimit {
  public:
    ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
        ::getrlimit(resource_, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(resource_, &lowered);
    }
    ~ScopedLimit() { ::setrlimit(resource_, &saved_); }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;

  private:
    int resource_;
    rlimit saved_{};
};

// A signal ignored, for the object's lifetime.
class IgnoredSignal {
  public:
    explicit IgnoredSignal(int signal) : signal_(signal) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(signal_, &ignore, &saved_);
    }
    ~IgnoredSignal() { ::sigaction(signal_, &saved_, nullptr); }
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

  private:
    int signal_;
    struct sigaction saved_ {};
};

// A write past the size limit fails with EFBIG instead of ending the process with SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) : limit_(RLIMIT_FSIZE, bytes) {}

  private:
    IgnoredSignal signal_{SIGXFSZ};  // outlives the limit
    ScopedLimit limit_;
};

}  // namespace kvarn::test
