#include "private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace kvarn_scan {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the signal handler needs, set before the folder is armed. Only async-signal-safe calls
// touch the folder from there: the directory is read with getdents64 on a descriptor opened in
// advance.
char g_path[PATH_MAX];
std::atomic<int> g_folder{-1};        // the folder's descriptor while it is to be removed
std::atomic<bool> g_removing{false};  // the normal path is removing it
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

struct DirectoryEntry {  // the kernel's linux_dirent64
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

void emptyAndRemove(int folder) {
    alignas(8) char buffer[4096];
    ::lseek(folder, 0, SEEK_SET);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += entry->length;
            if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0)
                ::unlinkat(folder, entry->name, entry->type == DT_DIR ? AT_REMOVEDIR : 0);
        }
    }
    ::close(folder);
    ::rmdir(g_path);
}

extern "C" void onEndingSignal(int signal) {
    removeRunFolderNow();
    ::_exit(128 + signal);
}

void takeEndingSignals() {
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndingSignals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : kEndingSignals)
        ::sigaction(signal, &action, nullptr);
}

}  // namespace

void removeRunFolderNow() {
    const int folder = g_folder.exchange(-1);
    if (folder >= 0) {
        emptyAndRemove(folder);
    } else {
        // The normal path is at it on another thread: let it finish.
        const timespec pause{0, 1'000'000};
        while (g_removing.load())
            ::nanosleep(&pause, nullptr);
    }
}

bool PrivateFolder::create(const std::string& stem, std::string& error) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::string pattern = (base / (stem + "XXXXXX")).string();
    if (!path_.empty() || g_folder.load() >= 0 || pattern.size() >= sizeof g_path) {
        error = "cannot make a folder for the run in " + base.string();
        return false;
    }
    if (!::mkdtemp(pattern.data())) {
        error =
            "cannot create a folder for the run in " + base.string() + ": " + std::strerror(errno);
        return false;
    }
    const int folder = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = "cannot open the run's folder " + pattern + ": " + std::strerror(errno);
        ::rmdir(pattern.c_str());
        return false;
    }
    path_ = pattern;
    std::memcpy(g_path, pattern.c_str(), pattern.size() + 1);
    takeEndingSignals();
    g_folder.store(folder);
    return true;
}

PrivateFolder::~PrivateFolder() {
    if (path_.empty())
        return;
    // Not on this thread while it removes the folder; another thread's handler waits for it.
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int signal : kEndingSignals)
        sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
    g_removing.store(true);
    const int folder = g_folder.exchange(-1);
    if (folder >= 0)
        emptyAndRemove(folder);
    g_removing.store(false);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kvarn_scan
