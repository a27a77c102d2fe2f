#include "run_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace kvarn::scan_tool {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxFolders = 2;

// What the signal handler needs, set before a folder is armed. Only async-signal-safe calls
// touch the folders from there: a directory is read with getdents64 on a descriptor opened in
// advance.
struct Armed {
    char path[PATH_MAX];
    std::atomic<int> folder{-1};  // the folder's descriptor while it is to be removed
};
Armed g_armed[kMaxFolders];
static_assert(std::atomic<int>::is_always_lock_free);
sigset_t g_previousMask;

struct DirectoryEntry {  // the kernel's linux_dirent64
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

void emptyAndRemove(int folder, const char* path) {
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
    ::rmdir(path);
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

void armRunFolder(const std::string& path) {
    for (Armed& armed : g_armed) {
        if (armed.folder.load() >= 0 || path.size() >= sizeof armed.path)
            continue;
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return;
        std::memcpy(armed.path, path.c_str(), path.size() + 1);
        takeEndingSignals();
        armed.folder.store(folder);
        return;
    }
}

void beginRemoval() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : kEndingSignals)
        sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, &g_previousMask);
    for (Armed& armed : g_armed) {
        const int folder = armed.folder.exchange(-1);
        if (folder >= 0)
            ::close(folder);
    }
}

void endRemoval() {
    ::pthread_sigmask(SIG_SETMASK, &g_previousMask, nullptr);
}

void removeRunFolderNow() {
    for (Armed& armed : g_armed) {
        const int folder = armed.folder.exchange(-1);
        if (folder >= 0)
            emptyAndRemove(folder, armed.path);
    }
}

}  // namespace kvarn::scan_tool
