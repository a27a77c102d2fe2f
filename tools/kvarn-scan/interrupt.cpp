#include "interrupt.h"

#include <atomic>
#include <cstring>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include "run_folders.h"
#endif

namespace kvarn::scan_tool {

namespace {

constexpr int kCtrlCStatus = 130;

// Written by the handler, read by the scan: lock-free atomics only, so the handler stays
// async-signal-safe.
std::atomic<int> g_stopStatus{0};
std::atomic<bool> g_stopAsked{false};  // the same, as the page reader's stop flag
// The partial file's path; the handler reads it only while g_partialSet is true.
char g_partial[4096];
std::atomic<bool> g_partialSet{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The first request sets the status; answers whether this was a later one.
bool requestStop(int status) {
    int expected = 0;
    const bool later = !g_stopStatus.compare_exchange_strong(expected, status);
    g_stopAsked.store(true);
    return later;
}

#ifdef _WIN32

[[noreturn]] void endNow(int status) {
    // The scan's thread may still hold the file open, and then it stays.
    if (g_partialSet.load())
        DeleteFileA(g_partial);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (requestStop(kCtrlCStatus))
        endNow(kCtrlCStatus);
    return TRUE;
}

#else

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[sizeof kStopSignals / sizeof kStopSignals[0]];

extern "C" void onStopSignal(int signal) {
    if (!requestStop(128 + signal))
        return;
    if (g_partialSet.load())
        ::unlink(g_partial);
    removeRunFolderNow();
    ::_exit(128 + signal);
}

#endif

}  // namespace

InterruptScope::InterruptScope() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals)
        sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &action, &g_previous[i]);
#endif
}

InterruptScope::~InterruptScope() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
#else
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
#endif
}

const std::atomic<bool>& stopFlag() {
    return g_stopAsked;
}

bool stopRequested() {
    return g_stopStatus.load() != 0;
}

int stopExitStatus() {
    const int status = g_stopStatus.load();
    return status != 0 ? status : kCtrlCStatus;
}

void setPartialFile(const std::string& path) {
    g_partialSet = false;
    if (path.empty() || path.size() >= sizeof g_partial)
        return;
    std::memcpy(g_partial, path.c_str(), path.size() + 1);
    g_partialSet = true;
}

}  // namespace kvarn::scan_tool
