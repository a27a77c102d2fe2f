#include "sim_device.h"

#include <algorithm>
#include <cstring>

#include "protocol/entry_points.h"

namespace kvarn::sim {

using protocol::IOCTL_WAIT_ON_DEVICE_EVENT;
using protocol::IOCTL_WRITE_REGISTERS;
using protocol::kOverlappedPending;

namespace {

void copyOut(const std::vector<uint8_t>& bytes, uint8_t* buffer, DWORD capacity) {
    if (buffer && !bytes.empty()) {
        std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), capacity));
    }
}

BOOL fail(DWORD error) {
    plat::SetLastError(error);
    return FALSE;
}

// The model tells openers apart by the handle they send through.
OpenerId openerOf(HANDLE file) {
    return reinterpret_cast<OpenerId>(file);
}

// How long the destructor lets calls still inside the device leave.
constexpr auto kCallersLeaveLimit = std::chrono::seconds(5);
// Handle numbers: away from 0, from INVALID_HANDLE_VALUE and from small integers.
constexpr uintptr_t kFirstHandle = 0x4B56'0000;
constexpr uintptr_t kHandleStep = 4;

}  // namespace

class SimDevice::Caller {
  public:
    explicit Caller(SimDevice& device, Lock& lock) : m_device(device), m_lock(lock) {
        ++m_device.m_callers;
    }
    ~Caller() {
        if (!m_lock.owns_lock())
            m_lock.lock();
        if (--m_device.m_callers == 0)
            m_device.m_changed.notify_all();
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

  private:
    SimDevice& m_device;
    Lock& m_lock;
};

SimDevice& SimDevice::instance() {
    // Destroyed when the module unloads, which stops the worker thread first.
    static SimDevice device;
    return device;
}

SimDevice::SimDevice() : m_transport(m_record, m_faults) {
    useModel(createModel(defaultModelName()));
}

SimDevice::~SimDevice() {
#ifdef _WIN32
    // The worker pinned the module, so this runs only at process exit, when Windows has ended
    // every other thread already.
    if (m_worker.joinable())
        m_worker.detach();
#else
    {
        // A call still waiting inside (a handle closed under it, the module unloaded under it)
        // ends with its transfer cancelled and leaves before the device goes.
        Lock hold(m_mutex);
        m_stopping = true;
        cancelAll();
        m_changed.notify_all();
        m_changed.wait_for(hold, kCallersLeaveLimit, [this] { return m_callers == 0; });
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
#endif
}

// ---- handles

HANDLE SimDevice::createFile(const char* fileName) {
    Lock hold(m_mutex);
    if (m_openError != 0) {
        plat::SetLastError(m_openError);
        return INVALID_HANDLE_VALUE;
    }
    if (!fileName || !*fileName) {
        plat::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = reinterpret_cast<HANDLE>(kFirstHandle + kHandleStep * ++m_lastHandle);
    m_handles.insert(file);
    return file;
}

BOOL SimDevice::closeHandle(HANDLE file) {
    Lock hold(m_mutex);
    if (!m_handles.count(file))
        return fail(ERROR_INVALID_HANDLE);
    cancel(file, true);
    m_handles.erase(file);
    m_transport.closed(openerOf(file));
    // Waits on records of no transfer of the handle learn of the close too.
    m_changed.notify_all();
    return TRUE;
}

bool SimDevice::knows(Via via, HANDLE file) const {
    return via == Via::kStub || m_handles.count(file) != 0;
}

// ---- transfers

BOOL SimDevice::deviceIoControl(Via via, HANDLE device, DWORD code, LPVOID input, DWORD inputSize,
                                LPVOID output, DWORD outputSize, LPDWORD returned,
                                LPOVERLAPPED overlapped) {
    Lock lock(m_mutex);
    Caller inside(*this, lock);
    if (!knows(via, device))
        return fail(ERROR_INVALID_HANDLE);
    switch (code) {
        case IOCTL_WRITE_REGISTERS:
            return deliver(
                lock, via, device,
                m_transport.controlRequest(input, inputSize, via == Via::kStub, openerOf(device)),
                nullptr, 0, returned, overlapped);
        case IOCTL_WAIT_ON_DEVICE_EVENT:
            return waitForEvent(lock, via, device, output, outputSize, returned, overlapped);
        default:
            if (returned)
                *returned = 0;
            return fail(ERROR_INVALID_FUNCTION);
    }
}

bool SimDevice::takesTransfer(Via via, HANDLE file, const void* buffer, DWORD bytes) const {
    if (!knows(via, file)) {
        plat::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!buffer && bytes > 0) {
        plat::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

BOOL SimDevice::readFile(Via via, HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD transferred,
                         LPOVERLAPPED overlapped) {
    Lock lock(m_mutex);
    Caller inside(*this, lock);
    if (!takesTransfer(via, file, buffer, bytes))
        return FALSE;
    return deliver(lock, via, file, m_transport.read(bytes), static_cast<uint8_t*>(buffer), bytes,
                   transferred, overlapped);
}

BOOL SimDevice::writeFile(Via via, HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD transferred,
                          LPOVERLAPPED overlapped) {
    Lock lock(m_mutex);
    Caller inside(*this, lock);
    if (!takesTransfer(via, file, buffer, bytes))
        return FALSE;
    return deliver(lock, via, file, m_transport.write(static_cast<const uint8_t*>(buffer), bytes),
                   nullptr, 0, transferred, overlapped);
}

BOOL SimDevice::waitForEvent(Lock& lock, Via via, HANDLE device, LPVOID output, DWORD outputSize,
                             LPDWORD returned, LPOVERLAPPED overlapped) {
    Outcome outcome;
    if (!output || outputSize == 0) {
        outcome.error = ERROR_INVALID_PARAMETER;
    } else if (!m_events.empty()) {
        outcome.bytes = std::move(m_events.front());
        m_events.pop_front();
        outcome.bytes.resize(std::min<size_t>(outcome.bytes.size(), outputSize));
        outcome.reported = static_cast<DWORD>(outcome.bytes.size());
    } else {
        return deliver(lock, via, device, std::move(outcome), static_cast<uint8_t*>(output),
                       outputSize, returned, overlapped, true);
    }
    return deliver(lock, via, device, std::move(outcome), static_cast<uint8_t*>(output), outputSize,
                   returned, overlapped);
}

bool SimDevice::completesLater() {
    if (m_completion == KVARN_SIM_COMPLETE_LATER)
        return true;
    if (m_completion != KVARN_SIM_COMPLETE_ALTERNATE)
        return false;
    m_alternateLater = !m_alternateLater;
    return !m_alternateLater;
}

BOOL SimDevice::deliver(Lock& lock, Via via, HANDLE file, Outcome outcome, uint8_t* buffer,
                        DWORD capacity, LPDWORD transferred, LPOVERLAPPED overlapped,
                        bool eventWait) {
    // As Windows: the count starts at 0 and the record's event is reset when a transfer starts.
    if (transferred)
        *transferred = 0;
    if (overlapped) {
        overlapped->Internal = kOverlappedPending;
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent)
            plat::ResetEvent(overlapped->hEvent);
    }
    if (outcome.error != 0) {
        if (overlapped)
            overlapped->Internal = outcome.error;
        return fail(outcome.error);
    }
    const bool canPend = overlapped && via == Via::kFilter;
    const bool waitsForCancel = outcome.stall || eventWait;
    if (waitsForCancel && !canPend) {
        // Nothing could ever end a blocking call that never completes.
        if (overlapped)
            overlapped->Internal = ERROR_TIMEOUT;
        return fail(ERROR_TIMEOUT);
    }
    if (outcome.delayMs > 0 && !waitsForCancel && !canPend) {
        // A blocking call waits out the device; other callers go on meanwhile.
        const auto delay = std::chrono::milliseconds(outcome.delayMs);
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        if (m_stopping || !knows(via, file))
            return fail(ERROR_INVALID_HANDLE);
        return completeNow(outcome, buffer, capacity, transferred, overlapped);
    }
    if (waitsForCancel || (canPend && (outcome.delayMs > 0 || completesLater()))) {
        PendingIo io;
        io.file = file;
        io.overlapped = overlapped;
        io.thread = plat::GetCurrentThreadId();
        io.buffer = buffer;
        io.capacity = capacity;
        io.outcome = std::move(outcome);
        io.timed = !waitsForCancel;
        io.due = Clock::now() + std::chrono::milliseconds(std::max(m_delayMs, io.outcome.delayMs));
        io.eventWait = eventWait;
        m_pending.push_back(std::move(io));
        if (!waitsForCancel) {
            startWorker();
            m_wake.notify_all();
        }
        m_changed.notify_all();
        return fail(ERROR_IO_PENDING);
    }
    return completeNow(outcome, buffer, capacity, transferred, overlapped);
}

BOOL SimDevice::completeNow(const Outcome& outcome, uint8_t* buffer, DWORD capacity,
                            LPDWORD transferred, LPOVERLAPPED overlapped) {
    copyOut(outcome.bytes, buffer, capacity);
    if (transferred)
        *transferred = outcome.reported;
    if (overlapped) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = outcome.reported;
        if (overlapped->hEvent)
            plat::SetEvent(overlapped->hEvent);
    }
    return TRUE;
}

void SimDevice::finish(PendingIo& io, DWORD error) {
    DWORD reported = 0;
    if (error == 0) {
        copyOut(io.outcome.bytes, io.buffer, io.capacity);
        reported = io.outcome.reported;
    } else if (KvarnSimCommand* entry = m_record.find(io.outcome.record)) {
        ++entry->cancelled;
    }
    io.overlapped->InternalHigh = reported;
    io.overlapped->Internal = error;
    if (io.overlapped->hEvent)
        plat::SetEvent(io.overlapped->hEvent);
    m_changed.notify_all();
}

void SimDevice::cancel(HANDLE file, bool anyThread) {
    const DWORD thread = plat::GetCurrentThreadId();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->file == file && (anyThread || it->thread == thread)) {
            finish(*it, ERROR_OPERATION_ABORTED);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void SimDevice::cancelAll() {
    for (auto& io : m_pending)
        finish(io, ERROR_OPERATION_ABORTED);
    m_pending.clear();
}

BOOL SimDevice::cancelIo(HANDLE file) {
    Lock hold(m_mutex);
    if (!m_handles.count(file))
        return fail(ERROR_INVALID_HANDLE);
    cancel(file, false);
    return TRUE;
}

BOOL SimDevice::getOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                    BOOL wait) {
    Lock lock(m_mutex);
    Caller inside(*this, lock);
    if (!m_handles.count(file))
        return fail(ERROR_INVALID_HANDLE);
    if (!overlapped)
        return fail(ERROR_INVALID_PARAMETER);
    while (overlapped->Internal == kOverlappedPending) {
        if (!wait)
            return fail(ERROR_IO_INCOMPLETE);
        m_changed.wait(lock);
        // Closed by another thread meanwhile (its transfers were cancelled, but this record
        // may belong to none of them), or the device is going.
        if (overlapped->Internal == kOverlappedPending && (m_stopping || !m_handles.count(file)))
            return fail(ERROR_INVALID_HANDLE);
    }
    if (transferred)
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (overlapped->Internal == 0)
        return TRUE;
    return fail(static_cast<DWORD>(overlapped->Internal));
}

void SimDevice::startWorker() {
    if (m_worker.joinable())
        return;
#ifdef _WIN32
    // A thread cannot be joined while Windows unloads its library (the loader lock is held), so
    // once the worker exists the module stays loaded until the process ends.
    HMODULE self = nullptr;
    plat::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCSTR>(&SimDevice::instance), &self);
#endif
    m_worker = std::thread([this] { workerLoop(); });
}

void SimDevice::workerLoop() {
    Lock lock(m_mutex);
    while (!m_stopping) {
        auto next = m_pending.end();
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->timed && (next == m_pending.end() || it->due < next->due))
                next = it;
        }
        if (next == m_pending.end()) {
            m_wake.wait(lock);
        } else if (const Clock::time_point due = next->due; Clock::now() < due) {
            // A copy: the transfer may end (and its entry go) while the worker sleeps.
            m_wake.wait_until(lock, due);
        } else {
            finish(*next, 0);
            m_pending.erase(next);
        }
    }
}

// ---- interrupt events

void SimDevice::queueEvent(const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> event(bytes, bytes + size);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (!it->eventWait)
            continue;
        event.resize(std::min<size_t>(event.size(), it->capacity));
        it->outcome.reported = static_cast<DWORD>(event.size());
        it->outcome.bytes = std::move(event);
        finish(*it, 0);
        m_pending.erase(it);
        return;
    }
    m_events.push_back(std::move(event));
}

BOOL SimDevice::pushEvent(const void* bytes, uint32_t size) {
    if (!bytes && size > 0)
        return FALSE;
    Lock hold(m_mutex);
    queueEvent(static_cast<const uint8_t*>(bytes), size);
    return TRUE;
}

// ---- control interface

void SimDevice::reset() {
    Lock hold(m_mutex);
    cancelAll();
    m_events.clear();
    m_faults.clear();
    m_record.clear();
    m_transport.reset();
    useModel(createModel(defaultModelName()));
    m_completion = KVARN_SIM_COMPLETE_AT_ONCE;
    m_delayMs = 1;
    m_openError = 0;
    m_alternateLater = true;
}

BOOL SimDevice::setOption(uint32_t which, uint32_t value) {
    Lock hold(m_mutex);
    switch (which) {
        case KVARN_SIM_OPTION_COMPLETION:
            if (value > KVARN_SIM_COMPLETE_ALTERNATE)
                return FALSE;
            m_completion = value;
            m_alternateLater = true;
            return TRUE;
        case KVARN_SIM_OPTION_COMPLETION_DELAY:
            m_delayMs = value;
            return TRUE;
        case KVARN_SIM_OPTION_OPEN_ERROR:
            m_openError = value;
            return TRUE;
        default:
            return FALSE;
    }
}

uint32_t SimDevice::option(uint32_t which) {
    Lock hold(m_mutex);
    switch (which) {
        case KVARN_SIM_OPTION_COMPLETION:
            return m_completion;
        case KVARN_SIM_OPTION_COMPLETION_DELAY:
            return m_delayMs;
        case KVARN_SIM_OPTION_OPEN_ERROR:
            return m_openError;
        default:
            return 0;
    }
}

BOOL SimDevice::selectModel(const char* name) {
    if (!name)
        return FALSE;
    auto handler = createModel(name);
    if (!handler)
        return FALSE;
    Lock hold(m_mutex);
    useModel(std::move(handler));
    return TRUE;
}

void SimDevice::useModel(std::unique_ptr<ICommandHandler> handler) {
    handler->attach(*this);
    m_transport.setHandler(std::move(handler));
}

BOOL SimDevice::addFault(const KvarnSimFault* fault) {
    if (!fault || fault->kind < KVARN_SIM_FAULT_STATUS || fault->kind > KVARN_SIM_FAULT_GONE ||
        fault->opcode > KVARN_SIM_ANY_OPCODE) {
        return FALSE;
    }
    Lock hold(m_mutex);
    m_faults.add(*fault);
    return TRUE;
}

void SimDevice::clearFaults() {
    Lock hold(m_mutex);
    m_faults.clear();
}

uint32_t SimDevice::commandCount() {
    Lock hold(m_mutex);
    return static_cast<uint32_t>(m_record.size());
}

BOOL SimDevice::command(uint32_t index, KvarnSimCommand* command) {
    Lock hold(m_mutex);
    const KvarnSimCommand* entry = m_record.at(index);
    if (!entry || !command)
        return FALSE;
    *command = *entry;
    return TRUE;
}

uint32_t SimDevice::commandData(uint32_t index, void* buffer, uint32_t size) {
    Lock hold(m_mutex);
    const std::vector<uint8_t>* data = m_record.dataAt(index);
    if (!data)
        return 0;
    if (buffer)
        copyOut(*data, static_cast<uint8_t*>(buffer), size);
    return static_cast<uint32_t>(data->size());
}

void SimDevice::clearRecord() {
    Lock hold(m_mutex);
    m_record.clear();
    m_transport.clearViolations();
}

BOOL SimDevice::setReplyHook(KvarnSimReplyHook hook, void* context) {
    Lock hold(m_mutex);
    m_transport.setReplyHook(hook, context);
    return TRUE;
}

uint32_t SimDevice::violationCount() {
    Lock hold(m_mutex);
    return m_transport.violations();
}

uint32_t SimDevice::pendingCount() {
    Lock hold(m_mutex);
    return static_cast<uint32_t>(m_pending.size());
}

BOOL SimDevice::waitForPending(uint32_t count, uint32_t milliseconds) {
    Lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return m_pending.size() >= count; });
}

}  // namespace kvarn::sim
