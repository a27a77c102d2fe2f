#include "button_watch.h"

#include "debug.h"

namespace kvarn::sane {

namespace {

// An event's fourth byte is the button's number; 0 is no button.
constexpr DWORD kButtonByte = 3;

}  // namespace

void ButtonWatch::start() {
    if (thread_.joinable())
        return;
    abort_ = KvarnCreateEvent(TRUE, FALSE);
    if (!abort_)
        return;
    thread_ = std::thread([this] { watch(); });
}

void ButtonWatch::watch() {
    for (;;) {
        uint8_t event[64] = {};
        DWORD count = 0;
        // Ends on an event, on the abort event, or at once where the port has no event channel.
        if (!waitOnDevice(abort_, event, sizeof event, &count) || count == 0)
            break;
        debug(3, "device event of %u bytes, button %u", unsigned{count},
              count > kButtonByte ? unsigned{event[kButtonByte]} : 0u);
        if (count > kButtonByte && event[kButtonByte] != 0)
            pressed_ = true;
    }
}

void ButtonWatch::stop() {
    if (!abort_)
        return;
    KvarnSetEvent(abort_);
    if (thread_.joinable())
        thread_.join();
    KvarnCloseHandle(abort_);
    abort_ = nullptr;
}

}  // namespace kvarn::sane
