#include "kvarn/client/button_watch.h"

namespace kvarn::client {

namespace {

#ifdef _WIN32
HANDLE createAbortEvent() {
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}
void setEvent(HANDLE event) {
    SetEvent(event);
}
void closeEvent(HANDLE event) {
    CloseHandle(event);
}
#else
HANDLE createAbortEvent() {
    return KvarnCreateEvent(TRUE, FALSE);
}
void setEvent(HANDLE event) {
    KvarnSetEvent(event);
}
void closeEvent(HANDLE event) {
    KvarnCloseHandle(event);
}
#endif

}  // namespace

void ButtonWatch::start() {
    if (m_thread.joinable() || !m_library.calls().waitOnDevice)
        return;
    m_abort = createAbortEvent();
    if (!m_abort)
        return;
    m_thread = std::thread([this] { watch(); });
}

void ButtonWatch::watch() {
    for (;;) {
        uint8_t event[64] = {};
        DWORD count = 0;
        // Ends on an event, on the abort event, or at once where the port has no event channel.
        if (!m_library.calls().waitOnDevice(m_abort, event, sizeof event, &count) || count == 0)
            break;
        if (count > kButtonByte && event[kButtonByte] != 0) {
            m_pressed = true;
            ++m_presses;
        }
    }
}

void ButtonWatch::stop() {
    if (!m_abort)
        return;
    setEvent(m_abort);
    if (m_thread.joinable())
        m_thread.join();
    closeEvent(m_abort);
    m_abort = nullptr;
}

}  // namespace kvarn::client
