#include "kvarn/scanlib.h"
#include "platform/posix/handles.h"
#include "platform/test_hooks.h"

namespace plat::posix {

namespace {

class EventObject : public KernelObject {
  public:
    EventObject(bool manualReset, bool signalled)
        : manualReset_(manualReset), signalled_(signalled) {}
    bool isSignalled() const override { return signalled_; }
    void consumeSignal() override {
        if (!manualReset_)
            signalled_ = false;
    }
    void set(bool signalled) { signalled_ = signalled; }

  private:
    const bool manualReset_;
    bool signalled_;  // guarded by the table lock
};

BOOL changeEvent(HANDLE handle, bool signalled) {
    auto event = HandleTable::instance().findAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HandleTable::instance().signal([&] { event->set(signalled); });
    return TRUE;
}

}  // namespace

}  // namespace plat::posix

namespace plat {

// Named events are not shared between processes here; the name is ignored.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    if (testing::allocationRefused(testing::kEvent, 0))
        return nullptr;
    return posix::HandleTable::instance().add(
        std::make_shared<posix::EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) {
    return posix::changeEvent(event, true);
}

BOOL ResetEvent(HANDLE event) {
    return posix::changeEvent(event, false);
}

}  // namespace plat

extern "C" {

KVARN_EXPORT HANDLE KvarnCreateEvent(BOOL manualReset, BOOL initialState) {
    return plat::CreateEventA(nullptr, manualReset, initialState, nullptr);
}

KVARN_EXPORT BOOL KvarnSetEvent(HANDLE event) {
    return plat::SetEvent(event);
}

KVARN_EXPORT BOOL KvarnCloseHandle(HANDLE handle) {
    return plat::CloseHandle(handle);
}

}  // extern "C"
