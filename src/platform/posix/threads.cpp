#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>

#include "platform/posix/handles.h"
#include "platform/test_hooks.h"

namespace plat::posix {

namespace {

constexpr DWORD kStillActive = 259;
constexpr DWORD kCreateSuspended = 0x00000004;

std::atomic<DWORD> g_nextThreadId{4};
thread_local DWORD t_threadId = 0;

class ThreadObject : public KernelObject {
  public:
    bool isSignalled() const override { return ended_; }
    void end(DWORD exitCode) {
        exitCode_ = exitCode;
        ended_ = true;
    }
    DWORD exitCode() const { return ended_ ? exitCode_ : kStillActive; }

  private:
    bool ended_ = false;  // guarded by the table lock
    DWORD exitCode_ = 0;
};

struct ThreadStart {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    DWORD id;
};

// Where FreeLibraryAndExitThread leaves a thread made by CreateThread.
struct ThreadExit {
    std::jmp_buf jump;
    HMODULE module = nullptr;
    DWORD exitCode = 0;
};
thread_local ThreadExit* t_exit = nullptr;

// No object with a destructor lives in this frame, so jumping back into it is sound.
DWORD runRoutine(const ThreadStart& start, ThreadExit& exit) {
    t_exit = &exit;
    if (setjmp(exit.jump) != 0)
        return exit.exitCode;
    return start.routine(start.parameter);
}

void* runThread(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    t_threadId = start->id;
    ThreadExit exit;
    DWORD exitCode = runRoutine(*start, exit);
    t_exit = nullptr;
    if (exit.module)
        FreeLibrary(exit.module);
    HandleTable::instance().signal([&] { start->thread->end(exitCode); });
    return nullptr;
}

// Windows commits the requested size but reserves at least the program's default stack however
// small the request, and a thread written for Windows relies on that room: a request below the
// default thread stack gets the default; a larger one is rounded up to whole pages.
void setStackSize(pthread_attr_t* attributes, SIZE_T requested) {
    size_t standard = 0;
    pthread_attr_getstacksize(attributes, &standard);
    if (requested <= standard)
        return;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pthread_attr_setstacksize(attributes, (requested + page - 1) / page * page);
}

}  // namespace

}  // namespace plat::posix

namespace plat::testing {

namespace {

// One for the process: every module calls this library's CreateThread.
Hooks g_hooks;

}  // namespace

Hooks* processHooks() {
    return &g_hooks;
}

}  // namespace plat::testing

namespace plat {

using posix::HandleTable;

// Security attributes do not apply. A thread cannot start suspended here.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    if (auto hook = testing::g_hooks.createThread.load(std::memory_order_acquire))
        return hook(security, stackSize, start, parameter, creationFlags, threadId);
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (creationFlags & posix::kCreateSuspended) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<posix::ThreadObject>();
    HANDLE handle = HandleTable::instance().add(thread);
    DWORD id = posix::g_nextThreadId.fetch_add(4);
    auto* startBlock = new posix::ThreadStart{thread, start, parameter, id};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    posix::setStackSize(&attributes, stackSize);
    pthread_t native;
    int rc = pthread_create(&native, &attributes, posix::runThread, startBlock);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete startBlock;
        HandleTable::instance().remove(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId)
        *threadId = id;
    return handle;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = HandleTable::instance().findAs<posix::ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = HandleTable::instance().inspect([&] { return thread->exitCode(); });
    return TRUE;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    posix::ThreadExit* exit = posix::t_exit;
    if (!exit) {
        // Not a CreateThread thread: nothing of ours waits on it.
        FreeLibrary(module);
        pthread_exit(nullptr);
    }
    exit->module = module;
    exit->exitCode = exitCode;
    std::longjmp(exit->jump, 1);
}

DWORD GetCurrentThreadId() {
    // Threads not made by CreateThread get their number on first use.
    if (posix::t_threadId == 0)
        posix::t_threadId = posix::g_nextThreadId.fetch_add(4);
    return posix::t_threadId;
}

}  // namespace plat
