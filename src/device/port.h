// CDevicePort: the scanner's device port. It owns the device handle and runs the four transfers
// of the command protocol: the control request that announces a command, bulk reads and writes,
// and the wait for an interrupt event. The registry chooses at every operation whether the
// system's calls, the device-filter entry points or the stub entry points serve it.
//
// Control request, read and write each hold the port lock for the whole transfer, including its
// wait of at most 60 s; open, close and the event wait take no lock. Destruction signals the
// cancel event, which ends every pending wait, and lets pending event waits leave first; the
// device handle itself is closed only by Close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "device/device_time.h"
#include "device/entry_points.h"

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
    // receives the result, INVALID_HANDLE_VALUE on failure.
    BOOL Open(const char* devicePath, HANDLE* handle);
    BOOL Close();

    // IOCTL_WRITE_REGISTERS announcing a command: the opcode in the high byte of the index, the
    // status length and the little-endian data length as data.
    BOOL ControlRequest(uint8_t opcode, uint8_t statusLength, DWORD dataLength);
    // Bulk transfers. A count other than the one asked for is logged, not failed.
    BOOL Read(void* buffer, DWORD bytes, DWORD* transferred);
    BOOL Write(const void* buffer, DWORD bytes, DWORD* transferred);
    // IOCTL_WAIT_ON_DEVICE_EVENT without time limit; ends on an event, on `abortEvent` or on the
    // port's cancel event. `transferred` is 0 after an abort.
    BOOL WaitOnDeviceEvent(HANDLE abortEvent, void* buffer, DWORD bufferSize, DWORD* transferred);

    bool IsOpen() const { return m_hDeviceHandle != INVALID_HANDLE_VALUE; }
    HANDLE DeviceHandle() const { return m_hDeviceHandle; }

    // The clock of waits and pauses; null restores the system clock. Set it while no transfer runs.
    void SetTime(kvarn::IDeviceTime* time);
    kvarn::IDeviceTime& Time() const { return *m_time; }

  private:
    struct TransferTexts {
        const char* name;
        const char* cancel;
        const char* timeout;
        const char* failed;
    };
    struct WaitOutcome {
        BOOL result;
        bool cancelled;
    };
    using IssueFunction = std::function<BOOL(LPOVERLAPPED overlapped)>;

    // The calls of the variant the registry asks for now; null, with an error line, while that
    // variant's entry points are not loaded.
    const kvarn::PortCalls* CallsFor(kvarn::PortVariant variant, const char* operation) const;
    bool LoadEntryPoints(kvarn::PortVariant variant);
    void FreeEntryPoints();
    static std::string LibraryPath();

    // Issues a transfer and, in the filter and plain variants, waits for its completion.
    BOOL Issue(const kvarn::PortCalls& calls, kvarn::PortVariant variant,
               const IssueFunction& issue, DWORD* count, const TransferTexts& texts);
    BOOL AwaitCompletion(const kvarn::PortCalls& calls, OVERLAPPED& overlapped, DWORD* count,
                         const TransferTexts& texts);
    // After a cancel request: waits for the transfer to end, so that nothing writes into its
    // record or buffer afterwards, and takes the count that arrived.
    void DrainCancelled(const kvarn::PortCalls& calls, OVERLAPPED& overlapped, DWORD* count);

    WaitOutcome PollStubEvent(HANDLE abortEvent, BYTE* buffer, DWORD* count);
    WaitOutcome AwaitDeviceEvent(const kvarn::PortCalls& calls, HANDLE abortEvent, void* buffer,
                                 DWORD bufferSize, DWORD* count);
    static void LogEventSize(BOOL result, const void* buffer, DWORD bufferSize, DWORD count);

    void EnterEventWait();
    void LeaveEventWait();

    HANDLE m_hDeviceHandle = INVALID_HANDLE_VALUE;
    HANDLE m_hCancelEvent = nullptr;
    HMODULE m_hModule = nullptr;
    CRITICAL_SECTION m_lock;
    uint32_t m_quiet = 1;
    kvarn::IDeviceTime* m_time;

    // Event waits in progress; destruction waits for them to leave.
    std::mutex m_waitMutex;
    std::condition_variable m_waitsLeft;
    int m_pendingWaits = 0;
};
