// A device clock the test controls: pauses return at once and are recorded; waits with a limit
// are recorded and can be told to expire at once (the time "passes" instantly) or to answer a
// scripted result. Waits without limit stay real.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "device/device_time.h"

namespace kvarn::test {

class FakeDeviceTime final : public kvarn::IDeviceTime {
  public:
    DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override {
        std::function<void(size_t)> hook;
        size_t index = 0;
        DWORD limit = milliseconds;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            index = waits_.size();
            waits_.push_back(milliseconds);
            if (!script_.empty()) {
                DWORD result = script_.front();
                script_.pop_front();
                return result;
            }
            hook = beforeWait_;
            if (expireAtOnce_ && milliseconds != INFINITE)
                limit = 0;
        }
        if (hook)
            hook(index);
        return plat::WaitForMultipleObjects(count, handles, waitAll, limit);
    }

    void Sleep(DWORD milliseconds) override {
        std::lock_guard<std::mutex> hold(mutex_);
        sleeps_.push_back(milliseconds);
    }

    // Limited waits look at the objects once and time out if none is signalled.
    void expireAtOnce() {
        std::lock_guard<std::mutex> hold(mutex_);
        expireAtOnce_ = true;
    }
    // The next waits answer these results without looking at the objects.
    void script(std::initializer_list<DWORD> results) {
        std::lock_guard<std::mutex> hold(mutex_);
        script_.insert(script_.end(), results);
    }
    // Runs before each unscripted wait with its index (0 for the first wait).
    void beforeWait(std::function<void(size_t)> hook) {
        std::lock_guard<std::mutex> hold(mutex_);
        beforeWait_ = std::move(hook);
    }

    std::vector<DWORD> waits() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return waits_;
    }
    std::vector<DWORD> sleeps() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return sleeps_;
    }

  private:
    mutable std::mutex mutex_;
    bool expireAtOnce_ = false;
    std::deque<DWORD> script_;
    std::function<void(size_t)> beforeWait_;
    std::vector<DWORD> waits_;
    std::vector<DWORD> sleeps_;
};

}  // namespace kvarn::test
