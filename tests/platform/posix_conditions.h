// Conditions a POSIX test sets up for the calls it makes, each undone when its object goes.
// Linux only.
#pragma once

#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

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

// SIGUSR1 with a handler that only counts and no SA_RESTART: a blocking call it reaches returns
// EINTR, as it would for any signal a program handles.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction interrupt {};
        interrupt.sa_handler = [](int) { ++delivered(); };
        ::sigaction(SIGUSR1, &interrupt, &saved_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

    // Sends the signal to `thread` and waits (about 2 s at most) until its handler ran; false when
    // it did not run in that time (ThreadSanitizer runs it only once a call it does not know of
    // has returned).
    bool interrupt(pthread_t thread) {
        const int before = delivered();
        if (::pthread_kill(thread, SIGUSR1) != 0)
            return false;
        for (int i = 0; i < 2000 && delivered() == before; ++i)
            ::usleep(1000);
        return delivered() != before;
    }

  private:
    static std::atomic<int>& delivered() {
        static std::atomic<int> count{0};
        return count;
    }
    struct sigaction saved_ {};
};

// A Unix socket bound at a path, closed when it goes: a file system entry that open() refuses
// (ENXIO).
class BoundSocket {
  public:
    explicit BoundSocket(const std::string& path)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_bound =
            m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BoundSocket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    bool bound() const { return m_bound; }

  private:
    int m_fd;
    bool m_bound = false;
};

// The calling thread's kernel id, for sleepsIn.
inline pid_t threadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits (about 10 s at most) until thread `tid` of this process sleeps in system call `number`;
// false when it never seemed to (an emulator may show its own calls instead).
inline bool sleepsIn(pid_t tid, long number) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 10000; ++i) {
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        const bool sleeping = close != std::string::npos && line.compare(close, 3, ") S") == 0;
        long current = -1;
        std::ifstream(task + "/syscall") >> current;
        if (sleeping && current == number)
            return true;
        ::usleep(1000);
    }
    return false;
}

}  // namespace kvarn::test
