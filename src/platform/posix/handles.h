// The process-wide table of kernel objects behind HANDLE values.
//
// A HANDLE is an opaque number handed out once and never reused, so a closed or made-up value
// is refused with ERROR_INVALID_HANDLE instead of reaching freed memory. One lock guards the
// table and the signal state of every object; waiters sleep on one condition variable that is
// woken whenever any object becomes signalled.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"

namespace plat::posix {

// An object a HANDLE can name. The signal calls run with the table lock held.
class KernelObject {
  public:
    virtual ~KernelObject() = default;
    virtual bool isSignalled() const = 0;
    // Called when a wait returns because of this object (auto-reset events clear here).
    virtual void consumeSignal() {}
};

class HandleTable {
  public:
    static HandleTable& instance();

    HANDLE add(std::shared_ptr<KernelObject> object);
    // The object of a handle, or null for a value that names none.
    std::shared_ptr<KernelObject> find(HANDLE handle);
    template <class T>
    std::shared_ptr<T> findAs(HANDLE handle) {
        return std::dynamic_pointer_cast<T>(find(handle));
    }
    // Drops the handle; the object lives on while a call still uses it.
    bool remove(HANDLE handle);

    // Changes signal state under the table lock and wakes the waiters afterwards.
    template <class Change>
    void signal(Change&& change) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            change();
        }
        pthread_cond_broadcast(&wake_);
    }
    // Reads signal state under the table lock.
    template <class Read>
    auto inspect(Read&& read) {
        std::lock_guard<std::mutex> hold(mutex_);
        return read();
    }

    DWORD wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

    // Handles issued and not yet removed.
    size_t size();

  private:
    HandleTable();
    std::shared_ptr<KernelObject> findLocked(HANDLE handle);

    std::mutex mutex_;
    pthread_cond_t wake_;  // on CLOCK_MONOTONIC
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects_;
    uintptr_t next_ = 0x1000;
};

}  // namespace plat::posix
