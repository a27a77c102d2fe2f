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
    DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override {
        std::function<void(size_t)> hook;
        size_t index = 0;
        DWORD limit = milliseconds;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            index = m_waits.size();
            m_waits.push_back(milliseconds);
            if (!m_script.empty()) {
                DWORD result = m_script.front();
                m_script.pop_front();
                return result;
            }
            hook = m_beforeWait;
            if (m_expireAtOnce && milliseconds != INFINITE)
                limit = 0;
        }
        if (hook)
            hook(index);
        return plat::WaitForMultipleObjects(count, handles, waitAll, limit);
    }

    void sleep(DWORD milliseconds) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_sleeps.push_back(milliseconds);
    }

    // Limited waits look at the objects once and time out if none is signalled.
    void expireAtOnce() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_expireAtOnce = true;
    }
    // The next waits answer these results without looking at the objects.
    void script(std::initializer_list<DWORD> results) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_script.insert(m_script.end(), results);
    }
    // Runs before each unscripted wait with its index (0 for the first wait).
    void beforeWait(std::function<void(size_t)> hook) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_beforeWait = std::move(hook);
    }

    std::vector<DWORD> waits() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_waits;
    }
    std::vector<DWORD> sleeps() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_sleeps;
    }

  private:
    mutable std::mutex m_mutex;
    bool m_expireAtOnce = false;
    std::deque<DWORD> m_script;
    std::function<void(size_t)> m_beforeWait;
    std::vector<DWORD> m_waits;
    std::vector<DWORD> m_sleeps;
};

}  // namespace kvarn::test
