// CDevicePort: the scanner's device port. It owns the device handle and runs the four transfers
// of the command protocol: the control request that announces a command, bulk reads and writes,
// and the wait for an interrupt event. The registry chooses at every operation whether the
// system's calls, the device-filter entry points or the stub entry points serve it.
//
// Control request, read and write each hold the port lock for the whole transfer, including its
// wait of at most 60 s; open and close take it too, so that they never change the handle or free
// the entry points under a transfer. The event wait takes no lock: it works with the handle and
// the calls it took when it started, and close first ends every pending wait and waits until it
// has left. Opens and closes are serialised among themselves (any threads), so a close never
// ends the waits of one handle and then closes another. Destruction signals the cancel event, which
// ends every pending wait, and lets pending event waits leave first; the device handle itself is
// closed only by close().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "device/device_time.h"
#include "device/port_calls.h"

namespace kvarn {

class CDevicePort {
  public:
    // Time limit of one transfer.
    static constexpr DWORD kTransferTimeoutMs = 60000;
    // Trace level of the port's lines.
    static constexpr DWORD kPortLevel = 2;

    CDevicePort();
    ~CDevicePort();
    CDevicePort(const CDevicePort&) = delete;
    CDevicePort& operator=(const CDevicePort&) = delete;

    // Opens the device (or, in stub mode, makes an event that stands in for it). `handle`
    // receives the result, INVALID_HANDLE_VALUE on failure. open and close may be called from
    // any threads: they run one at a time.
    BOOL open(const char* devicePath, HANDLE* handle);
    BOOL close();

    // IOCTL_WRITE_REGISTERS announcing a command: the opcode in the high byte of the index, the
    // status length and the little-endian data length as data.
    BOOL controlRequest(uint8_t opcode, uint8_t statusLength, DWORD dataLength);
    // Bulk transfers. A count other than the one asked for is logged, not failed.
    BOOL read(void* buffer, DWORD bytes, DWORD* transferred);
    BOOL write(const void* buffer, DWORD bytes, DWORD* transferred);
    // IOCTL_WAIT_ON_DEVICE_EVENT without time limit; ends on an event, on `abortEvent`, on close()
    // or on the port's cancel event. `transferred` is 0 after an abort. Any thread.
    BOOL waitOnDeviceEvent(HANDLE abortEvent, void* buffer, DWORD bufferSize, DWORD* transferred);

    bool isOpen() const { return deviceHandle() != INVALID_HANDLE_VALUE; }
    HANDLE deviceHandle() const { return m_hDeviceHandle.load(); }

    // The clock of waits and pauses; null restores the system clock. Set it while no transfer runs.
    void setTime(IDeviceTime* time);
    IDeviceTime& time() const { return *m_time; }

  private:
    struct TransferTexts {
        const char* name;
        const char* cancel;
        const char* timeout;
        const char* failed;
        // A read or write ended by a cancel counts as done, with the count of what arrived. A
        // control request has no count: one that was cancelled never reached the device, so it
        // fails, and no status is read for a command the device never saw.
        bool cancelFails = false;
    };
    struct WaitOutcome {
        BOOL result;
        bool cancelled;
    };
    // What an event wait works with, taken when it starts. close() ends the wait before it closes
    // the handle or frees the library the calls come from.
    struct WaitTarget {
        HANDLE device = INVALID_HANDLE_VALUE;
        std::optional<PortCalls> calls;
    };
    using IssueFunction = std::function<BOOL(LPOVERLAPPED overlapped)>;

    // The calls of `variant`, or null while its entry points are not loaded. Read under the port
    // lock or the state mutex.
    const PortCalls* loadedCalls(PortVariant variant) const;
    // The same, with an error line when they are missing.
    const PortCalls* callsFor(PortVariant variant, const char* operation) const;
    bool loadEntryPoints(PortVariant variant);
    void freeEntryPoints();
    void setDeviceHandle(HANDLE handle);
    BOOL closeOpenHandle();
    static std::string libraryPath();

    // Issues a transfer and, in the filter and plain variants, waits for its completion.
    BOOL issue(const PortCalls& calls, PortVariant variant, const IssueFunction& start,
               DWORD* count, const TransferTexts& texts);
    // A ReadFile or WriteFile of `bytes` that `start` begins with its count, issued and its end
    // logged: the failure, a short count after `shortLabel`, or both counts. What moved goes to
    // *transferred.
    using DataFunction = std::function<BOOL(DWORD* count, LPOVERLAPPED overlapped)>;
    BOOL transferData(const PortCalls& calls, PortVariant variant, DWORD bytes, DWORD* transferred,
                      const TransferTexts& texts, const char* shortLabel,
                      const DataFunction& start);
    BOOL awaitCompletion(const PortCalls& calls, OVERLAPPED& overlapped, DWORD* count,
                         const TransferTexts& texts);
    // After a cancel request: waits for the transfer to end, so that nothing writes into its
    // record or buffer afterwards, and takes the count that arrived.
    void drainCancelled(const PortCalls& calls, HANDLE device, OVERLAPPED& overlapped,
                        DWORD* count);

    // Counts a starting event wait and takes what it works with; false while the port is closed
    // or closing.
    bool enterEventWait(PortVariant variant, WaitTarget& target);
    void leaveEventWait();
    // Wakes every pending event wait and returns when all have left; until the close is done,
    // new waits find the port closed.
    void endEventWaits();
    WaitOutcome pollStubEvent(HANDLE abortEvent, BYTE* buffer, DWORD* count);
    WaitOutcome awaitDeviceEvent(const WaitTarget& target, HANDLE abortEvent, void* buffer,
                                 DWORD bufferSize, DWORD* count);
    static void logEventSize(BOOL result, const void* buffer, DWORD bufferSize, DWORD count);

    std::atomic<HANDLE> m_hDeviceHandle{INVALID_HANDLE_VALUE};
    HANDLE m_hCancelEvent = nullptr;
    // Signalled by close() while it ends the pending event waits.
    HANDLE m_hCloseEvent = nullptr;
    HMODULE m_hModule = nullptr;
    // The entry points taken from m_hModule, per variant.
    std::optional<PortCalls> m_stubCalls;
    std::optional<PortCalls> m_filterCalls;
    CRITICAL_SECTION m_lock;
    uint32_t m_quiet = 1;
    IDeviceTime* m_time;

    // Event waits in progress and a close in progress. The handle, the module and the entry
    // points change only under both this mutex and the port lock.
    std::mutex m_stateMutex;
    // Held for the whole of open() and close(), taken before the port lock.
    std::mutex m_openCloseMutex;
    std::condition_variable m_waitsLeft;
    int m_pendingWaits = 0;
    bool m_closing = false;
};

}  // namespace kvarn
