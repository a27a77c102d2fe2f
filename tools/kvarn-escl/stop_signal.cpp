#include "stop_signal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace kvarn::escl {

#ifdef _WIN32

namespace {

HANDLE g_stop = nullptr;
DWORD g_event = 0;

BOOL WINAPI onConsoleEvent(DWORD event) {
    g_event = event;
    SetEvent(g_stop);
    return TRUE;
}

}  // namespace

StopSignal::StopSignal() {
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::string StopSignal::wait() {
    WaitForSingleObject(g_stop, INFINITE);
    return g_event == CTRL_C_EVENT       ? "Ctrl-C"
           : g_event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                                         : "close";
}

#else

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignal::StopSignal() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error return, not an end
}

std::string StopSignal::wait() {
    const sigset_t signals = stopSignals();
    int received = 0;
    sigwait(&signals, &received);
    return received == SIGINT ? "SIGINT" : "SIGTERM";
}

#endif

}  // namespace kvarn::escl
