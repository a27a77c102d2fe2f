// The simulated scanner as the entry points see it: open handles, the transport, overlapped
// transfers that complete at once, later (on a worker thread) or never, cancellation as Windows
// does it (CancelIo ends the calling thread's transfers on the handle), and the interrupt events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_record.h"
#include "fault_table.h"
#include "transport.h"

namespace kvarn::sim {

// Which entry points a call came through: stub calls never pend and accept any handle.
enum class Via { kFilter, kStub };

class SimDevice final : public IDeviceHost {
  public:
    static SimDevice& instance();
    ~SimDevice();

    // Entry points.
    HANDLE createFile(const char* fileName);
    BOOL closeHandle(HANDLE file);
    BOOL deviceIoControl(Via via, HANDLE device, DWORD code, LPVOID input, DWORD inputSize,
                         LPVOID output, DWORD outputSize, LPDWORD returned,
                         LPOVERLAPPED overlapped);
    BOOL readFile(Via via, HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD transferred,
                  LPOVERLAPPED overlapped);
    BOOL writeFile(Via via, HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD transferred,
                   LPOVERLAPPED overlapped);
    BOOL getOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
    BOOL cancelIo(HANDLE file);

    // Control interface.
    void reset();
    BOOL setOption(uint32_t option, uint32_t value);
    uint32_t option(uint32_t option);
    BOOL selectModel(const char* name);
    BOOL addFault(const KvarnSimFault* fault);
    void clearFaults();
    BOOL pushEvent(const void* bytes, uint32_t size);
    uint32_t commandCount();
    BOOL command(uint32_t index, KvarnSimCommand* command);
    uint32_t commandData(uint32_t index, void* buffer, uint32_t size);
    void clearRecord();
    uint32_t violationCount();
    uint32_t pendingCount();
    BOOL waitForPending(uint32_t count, uint32_t milliseconds);
    BOOL setReplyHook(KvarnSimReplyHook hook, void* context);

    // IDeviceHost, called with the lock held.
    void queueEvent(const uint8_t* bytes, size_t size) override;

  private:
    using Clock = std::chrono::steady_clock;
    using Lock = std::unique_lock<std::mutex>;

    struct PendingIo {
        HANDLE file = nullptr;
        LPOVERLAPPED overlapped = nullptr;
        DWORD thread = 0;
        uint8_t* buffer = nullptr;  // where read bytes go
        DWORD capacity = 0;
        Outcome outcome;
        bool timed = false;  // completes by itself at `due`
        Clock::time_point due;
        bool eventWait = false;  // completes when an interrupt event arrives
    };

    SimDevice();
    // Puts `handler` behind the transport; called with the lock held (or before any caller).
    void useModel(std::unique_ptr<ICommandHandler> handler);
    bool knows(Via via, HANDLE file) const;
    // A bulk transfer the device looks at: a handle it knows, and a buffer for the bytes. Sets the
    // error of a refused one.
    bool takesTransfer(Via via, HANDLE file, const void* buffer, DWORD bytes) const;
    // Delivers an outcome to the caller: at once, later, or (stalled) only by cancellation.
    BOOL deliver(Lock& lock, Via via, HANDLE file, Outcome outcome, uint8_t* buffer, DWORD capacity,
                 LPDWORD transferred, LPOVERLAPPED overlapped, bool eventWait = false);
    BOOL completeNow(const Outcome& outcome, uint8_t* buffer, DWORD capacity, LPDWORD transferred,
                     LPOVERLAPPED overlapped);
    bool completesLater();
    void finish(PendingIo& io, DWORD error);
    // Ends pending transfers on `file` as cancelled: those of the calling thread, or all.
    void cancel(HANDLE file, bool anyThread);
    void cancelAll();
    BOOL waitForEvent(Lock& lock, Via via, HANDLE device, LPVOID output, DWORD outputSize,
                      LPDWORD returned, LPOVERLAPPED overlapped);
    void startWorker();
    // Counts an entry-point call inside the device while it lives.
    class Caller;
    void workerLoop();

    std::mutex m_mutex;
    std::condition_variable m_wake;     // the worker: new timed transfer or stop
    std::condition_variable m_changed;  // a transfer started or ended
    std::thread m_worker;
    bool m_stopping = false;

    // Open handles: numbers never handed out twice, so a handle closed by one thread answers
    // ERROR_INVALID_HANDLE to another that still uses it, whatever was opened since.
    std::set<HANDLE> m_handles;
    uintptr_t m_lastHandle = 0;
    // Entry-point calls inside the device; the destructor lets them leave before it goes.
    int m_callers = 0;
    std::list<PendingIo> m_pending;
    std::deque<std::vector<uint8_t>> m_events;
    CommandRecord m_record;
    FaultTable m_faults;
    Transport m_transport;
    uint32_t m_completion = KVARN_SIM_COMPLETE_AT_ONCE;
    uint32_t m_delayMs = 1;
    uint32_t m_openError = 0;
    bool m_alternateLater = true;
};

}  // namespace kvarn::sim
