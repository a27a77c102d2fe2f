// The device port's clock: its time-limited waits and its pauses between busy retries. The
// product uses the system's; tests put in their own so that 60-second limits and one-second
// pauses run at once. Implementations are called from any thread.
#pragma once

#include "platform/platform.h"

namespace kvarn {

class IDeviceTime {
  public:
    virtual ~IDeviceTime() = default;
    // As plat::WaitForMultipleObjects.
    virtual DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                         DWORD milliseconds) = 0;
    // As plat::Sleep.
    virtual void sleep(DWORD milliseconds) = 0;
};

// The system clock (plat:: waits and sleeps). Lives for the whole process.
IDeviceTime& systemDeviceTime();

}  // namespace kvarn
