/*
 * Implements the clock interface by passing waits and sleeps straight to the platform layer, and
 * hands out one shared instance of it.
 */
#include "device/device_time.h"

namespace kvarn {

namespace {

class SystemTime final : public IDeviceTime {
  public:
    DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override {
        return plat::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
    }
    void sleep(DWORD milliseconds) override { plat::Sleep(milliseconds); }
};

}  // namespace

IDeviceTime& systemDeviceTime() {
    // Built on the first call; C++ makes that initialization thread-safe.
    static SystemTime time;
    return time;
}

}  // namespace kvarn
