/*
 * Issues HANDLE values for shared kernel objects and lets threads sleep until those objects are
 * signalled. The Windows-style calls at the end forward to one table, whose mutex covers both the
 * handle map and the signal state. A wait resolves its handles to shared pointers once, then
 * loops: test the objects, consume the signal if satisfied, otherwise sleep on the condition
 * variable. State changes have to go through signal(), because that is what takes the lock and
 * wakes the sleepers.
 */
#include "platform/posix/handles.h"

#include "platform/diagnostics.h"

#include <time.h>

#include <cerrno>

#include <vector>

namespace plat::posix {

namespace {

// Windows hands out handle values in steps of four.
constexpr uintptr_t kHandleStep = 4;

// Turns a relative time-out into an absolute time, carrying surplus nanoseconds into the seconds.
// With 1500 ms and a clock at 700000000 ns, nanos is 1200000000, so tv_sec grows by 1 + 1 and
// tv_nsec becomes 200000000.
timespec monotonicDeadline(DWORD milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long nanos = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000;
    now.tv_sec +=
        static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(nanos / 1000000000);
    now.tv_nsec = static_cast<long>(nanos % 1000000000);
    return now;
}

// Index of the object that ends a wait for any of them, or -1.
int firstSignalled(const std::vector<std::shared_ptr<KernelObject>>& objects) {
    // Scans upwards, so the lowest index wins when several objects are signalled.
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->isSignalled())
            return static_cast<int>(i);
    }
    return -1;
}

bool allSignalled(const std::vector<std::shared_ptr<KernelObject>>& objects) {
    for (const auto& object : objects) {
        if (!object->isSignalled())
            return false;
    }
    return true;
}

// Compares each pair, which stays cheap because wait() has already bounded count by
// MAXIMUM_WAIT_OBJECTS.
bool hasDuplicates(DWORD count, const HANDLE* handles) {
    for (DWORD i = 0; i < count; ++i) {
        for (DWORD j = i + 1; j < count; ++j) {
            if (handles[i] == handles[j])
                return true;
        }
    }
    return false;
}

}  // namespace

HandleTable& HandleTable::instance() {
    // Never destroyed: threads may still close handles while the process exits.
    static HandleTable* table = new HandleTable;
    return *table;
}

HandleTable::HandleTable() {
    // Timed waits measure against the condition variable's clock, so it must match the clock
    // monotonicDeadline reads; the default is the realtime clock, which can be set.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wake_, &attributes);
    pthread_condattr_destroy(&attributes);
}

HANDLE HandleTable::add(std::shared_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> hold(mutex_);
    uintptr_t value = next_;
    next_ += kHandleStep;
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Requires mutex_ to be held. wait() calls this rather than find(), which would lock the
// non-recursive mutex a second time.
std::shared_ptr<KernelObject> HandleTable::findLocked(HANDLE handle) {
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> HandleTable::find(HANDLE handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    return findLocked(handle);
}

bool HandleTable::remove(HANDLE handle) {
    // Declared before the guard so that it is destroyed after it: an object's destructor then runs
    // unlocked and may use the table itself.
    std::shared_ptr<KernelObject> last;  // destroyed after the lock is released
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end())
        return false;
    last = std::move(it->second);
    objects_.erase(it);
    return true;
}

size_t HandleTable::size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return objects_.size();
}

DWORD HandleTable::wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    // Duplicates matter only when waiting for all, where one object would have its signal consumed
    // twice.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr ||
        (waitAll && hasDuplicates(count, handles))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Computed once, before the loop, so wake-ups for other objects do not extend the time-out. It
    // goes unused for INFINITE.
    const timespec deadline = monotonicDeadline(milliseconds);
    // These references keep the objects alive if another thread closes a handle during the wait.
    // Being declared before the lock, they are also dropped after it is released.
    std::vector<std::shared_ptr<KernelObject>> objects;
    objects.reserve(count);

    std::unique_lock<std::mutex> hold(mutex_);
    for (DWORD i = 0; i < count; ++i) {
        auto object = findLocked(handles[i]);
        if (!object) {
            hold.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    for (;;) {
        if (waitAll) {
            if (allSignalled(objects)) {
                // Signals are consumed only once all objects are signalled under the same lock, so
                // an unfinished wait takes nothing from the objects that were ready.
                for (auto& object : objects)
                    object->consumeSignal();
                return WAIT_OBJECT_0;
            }
        } else if (int index = firstSignalled(objects); index >= 0) {
            objects[static_cast<size_t>(index)]->consumeSignal();
            return WAIT_OBJECT_0 + static_cast<DWORD>(index);
        }
        // Reached only after the objects were tested, so a zero time-out still polls them once.
        if (milliseconds == 0)
            return WAIT_TIMEOUT;
        if (milliseconds == INFINITE) {
            // Sleeping releases the mutex atomically and returning retakes it, so a signal cannot
            // slip in between test and sleep. Wake-ups may be spurious or meant for another
            // object, hence the new test on each pass.
            pthread_cond_wait(&wake_, mutex_.native_handle());
        } else if (pthread_cond_timedwait(&wake_, mutex_.native_handle(), &deadline) == ETIMEDOUT) {
            // One last look: a signal may have raced with the time-out.
            milliseconds = 0;
        }
    }
}

}  // namespace plat::posix

namespace plat {

using posix::HandleTable;

BOOL CloseHandle(HANDLE handle) {
    if (!HandleTable::instance().remove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return HandleTable::instance().wait(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return HandleTable::instance().wait(count, handles, waitAll != FALSE, milliseconds);
}

namespace diagnostics {

size_t openHandleCount() {
    return HandleTable::instance().size();
}

}  // namespace diagnostics

}  // namespace plat
