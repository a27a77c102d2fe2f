#include "device/port.h"

#include <chrono>

#include "device/overlapped.h"
#include "diag/log.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"

namespace kvarn {

namespace {

constexpr const char* kDumpPrefix = "        >> ";

// How long destruction lets pending event waits take to leave. They wake at once on the cancel
// event; the limit only matters when a waiting thread no longer exists (on Windows the threads
// of an exiting process are gone before the library is unloaded).
#ifdef _WIN32
constexpr auto kWaitDrainLimit = std::chrono::milliseconds(1000);
#else
// As long as a transfer's limit, because a cancelled event wait may spend that long in
// drainCancelled() before it leaves.
constexpr auto kWaitDrainLimit = std::chrono::milliseconds(CDevicePort::kTransferTimeoutMs);
#endif

// Holds the port lock for one transfer.
class PortLock {
  public:
    // Releasing in the destructor covers the many early returns of the transfer functions.
    explicit PortLock(CRITICAL_SECTION& lock) : m_lock(lock) {
        plat::EnterCriticalSection(&m_lock);
    }
    ~PortLock() { plat::LeaveCriticalSection(&m_lock); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

  private:
    CRITICAL_SECTION& m_lock;
};

// Wait results that end a transfer by cancelling it (cancel event, abandoned, time-out).
bool endsByCancel(DWORD waitResult) {
    // The offsets are places in the wait set: in awaitCompletion() 0 is the transfer's own event
    // and 1 the cancel event. WAIT_FAILED matches none of these.
    return waitResult == WAIT_OBJECT_0 + 1 || waitResult == WAIT_OBJECT_0 + 2 ||
           waitResult == WAIT_ABANDONED_0 + 1 || waitResult == WAIT_ABANDONED_0 + 2 ||
           waitResult == WAIT_TIMEOUT;
}

// Tells a cancel from a time-out, which gets a log line of its own.
bool isCancelSignal(DWORD waitResult) {
    return waitResult != WAIT_TIMEOUT && endsByCancel(waitResult);
}

// Keeps the low 32 bits, which is what the %08X of the log line takes.
unsigned handleText(HANDLE handle) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

const char* pathText(const char* path) {
    return path ? path : "";
}

}  // namespace

// Both events are manual-reset: one SetEvent wakes every waiting thread, and a thread that starts
// waiting later still sees the signal.
CDevicePort::CDevicePort()
    : m_hCancelEvent(plat::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_hCloseEvent(plat::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_time(&systemDeviceTime()) {
    // Made first, the log is destroyed after the port: waits ending at destruction still log.
    libraryLog();
    plat::InitializeCriticalSection(&m_lock);
}

// The order matters: signal first, let the waits leave, and only then close the events they are
// waiting on.
CDevicePort::~CDevicePort() {
    if (m_hCancelEvent)
        plat::SetEvent(m_hCancelEvent);
    {
        std::unique_lock<std::mutex> hold(m_stateMutex);
        // wait_for releases the mutex while it sleeps; leaveEventWait() needs it to lower the
        // count.
        m_waitsLeft.wait_for(hold, kWaitDrainLimit, [this] { return m_pendingWaits == 0; });
    }
    if (m_hCancelEvent)
        plat::CloseHandle(m_hCancelEvent);
    if (m_hCloseEvent)
        plat::CloseHandle(m_hCloseEvent);
    plat::DeleteCriticalSection(&m_lock);
    // The library stays loaded: the handle may still be open.
}

// The port keeps the pointer without owning it, so the clock must outlive its use here. Null
// brings the system clock back.
void CDevicePort::setTime(IDeviceTime* time) {
    m_time = time ? time : &systemDeviceTime();
}

// ---- open and close

std::string CDevicePort::libraryPath() {
    char directory[MAX_PATH] = {};
    const unsigned length = plat::GetSystemDirectoryA(directory, sizeof directory);
    // When the buffer is too small the call returns the size it needs, so a length at or above the
    // buffer size means no usable path was written.
    if (length == 0 || length >= sizeof directory)
        directory[0] = '\0';
    // With the prefix "X" and a system directory of C:\Windows\System32 this gives
    // C:\Windows\System32\XDFIL.dll.
    return std::string(directory) + "\\" + libraryLog().prefix() + "DFIL.dll";
}

// The pointer leads into the port's own table and is good only until freeEntryPoints() clears it.
// Null means that the variant has not been loaded.
const PortCalls* CDevicePort::loadedCalls(PortVariant variant) const {
    switch (variant) {
        case PortVariant::kPlain:
            return &plainPortCalls();
        case PortVariant::kStub:
            return m_stubCalls ? &*m_stubCalls : nullptr;
        case PortVariant::kFilter:
            return m_filterCalls ? &*m_filterCalls : nullptr;
    }
    return nullptr;
}

// Called with the port lock held.
bool CDevicePort::loadEntryPoints(PortVariant variant) {
    if (loadedCalls(variant))
        return true;
    // The tables are changed with both locks held, so enterEventWait() can read them under the
    // mutex alone and a transfer under the port lock alone.
    std::lock_guard<std::mutex> state(m_stateMutex);
    if (!m_hModule) {
        const std::string file = libraryPath();
        m_hModule = plat::LoadLibraryA(file.c_str());
        if (!m_hModule) {
            libraryLog().error("        ***** ERROR ***** Load DeviceFileter failed. filename=%s",
                               file.c_str());
            return false;
        }
    }
    // A module held from the other variant serves too: both variants load the same file.
    std::optional<PortCalls>& table = variant == PortVariant::kStub ? m_stubCalls : m_filterCalls;
    // If a name is not found the table stays empty but the module stays loaded, and the next
    // attempt reuses it.
    table = resolveEntryPoints(variant, m_hModule);
    if (table)
        return true;
    libraryLog().error(variant == PortVariant::kFilter
                           ? "        ***** ERROR ***** DeviceFileter GetProcAddress() failed."
                           : "        ***** ERROR ***** Stub GetProcAddress() failed.");
    return false;
}

// Called with the port lock and the state mutex held.
void CDevicePort::freeEntryPoints() {
    // The tables go before the module: once the library is unloaded, their pointers would lead
    // into unmapped code.
    m_stubCalls.reset();
    m_filterCalls.reset();
    if (m_hModule)
        plat::FreeLibrary(m_hModule);
    m_hModule = nullptr;
}

// Takes the state mutex, which is not recursive, so it must not be called by code that already
// holds it.
void CDevicePort::setDeviceHandle(HANDLE handle) {
    std::lock_guard<std::mutex> state(m_stateMutex);
    m_hDeviceHandle = handle;
}

BOOL CDevicePort::open(const char* devicePath, HANDLE* handle) {
    std::lock_guard<std::mutex> serial(m_openCloseMutex);
    PortLock hold(m_lock);
    CKvarnLog& log = libraryLog();
    HANDLE opened = INVALID_HANDLE_VALUE;
    const PortVariant variant = currentPortVariant();
    if (variant != PortVariant::kPlain && !loadEntryPoints(variant)) {
        if (handle)
            *handle = INVALID_HANDLE_VALUE;
        return FALSE;
    }
    if (variant == PortVariant::kStub) {
        opened = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!opened)
            opened = INVALID_HANDLE_VALUE;
        log.line(kPortLevel, "        LoadStubDll() succeeded.");
    } else {
        if (variant == PortVariant::kFilter)
            log.line(kPortLevel, "        LoadDFilDll() succeeded.");
        if (devicePath) {
            opened = loadedCalls(variant)->createFile(devicePath, GENERIC_READ | GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        }
    }
    if (handle)
        *handle = opened;
    if (opened == INVALID_HANDLE_VALUE) {
        log.error("        ***** ERROR ***** Scanner_Open() failed. Port=%s", pathText(devicePath));
        return FALSE;
    }
    setDeviceHandle(opened);
    log.line(kPortLevel, "        Scanner_Open() succeeded. Port=%s, Handle=%08X",
             pathText(devicePath), handleText(opened));
    return TRUE;
}

BOOL CDevicePort::close() {
    // Without it a second close, past its own end of the waits, could close the handle of an
    // open made meanwhile and free the entry points under that handle's new waits.
    std::lock_guard<std::mutex> serial(m_openCloseMutex);
    // Pending event waits end first: they call through the entry points and use the handle.
    endEventWaits();
    const BOOL closed = closeOpenHandle();
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        plat::ResetEvent(m_hCloseEvent);
        m_closing = false;
    }
    if (closed) {
        libraryLog().line(
            kPortLevel,
            "        Scanner_Close() succeeded. m_hDeviceHandle = INVALID_HANDLE_VALUE.");
    }
    return closed;
}

BOOL CDevicePort::closeOpenHandle() {
    PortLock hold(m_lock);
    const PortVariant variant = currentPortVariant();
    const HANDLE device = deviceHandle();
    if (variant == PortVariant::kPlain) {
        // Closing a port that is already closed does nothing and still answers TRUE.
        if (device != INVALID_HANDLE_VALUE)
            plat::CloseHandle(device);
        setDeviceHandle(INVALID_HANDLE_VALUE);
        return TRUE;
    }
    if (device != INVALID_HANDLE_VALUE) {
        // The stub's handle is the library's own event.
        const PortCalls* calls = variant == PortVariant::kStub
                                     ? &plainPortCalls()
                                     : callsFor(variant, "Scanner_Close()");
        // The handle is kept here, so a later close can still release it once the entry points are
        // available.
        if (!calls)
            return FALSE;
        // Has to come before freeEntryPoints(), which clears the table that calls may point into.
        calls->closeHandle(device);
    }
    std::lock_guard<std::mutex> state(m_stateMutex);
    // Assigned directly, since setDeviceHandle() would lock the mutex already held here.
    m_hDeviceHandle = INVALID_HANDLE_VALUE;
    freeEntryPoints();
    return TRUE;
}

// ---- transfers

const PortCalls* CDevicePort::callsFor(PortVariant variant, const char* operation) const {
    // Does not load anything: a table is filled only by open(), so a variant switched afterwards
    // ends here with null and a log line.
    const PortCalls* calls = loadedCalls(variant);
    if (!calls) {
        libraryLog().error(
            "        ***** ERROR ***** %s : the %s entry points are not loaded (the port variant "
            "changed while the port is open).",
            operation, portVariantName(variant));
    }
    return calls;
}

// TRUE means that the call finished at once or that awaitCompletion() accepted its end. The count
// comes from the start function in the first case and from the overlapped result in the second.
BOOL CDevicePort::issue(const PortCalls& calls, PortVariant variant, const IssueFunction& start,
                        DWORD* count, const TransferTexts& texts) {
    // Stub transfers are finished when they return, so there is no event to make and nothing to
    // wait for.
    if (variant == PortVariant::kStub)
        return start(nullptr);
    TransferEvent event;
    if (!event.get())
        return FALSE;
    // This lives on the stack while the system may still write to it, which is why a cancelled
    // transfer is drained before the function returns.
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (start(&overlapped))
        return TRUE;
    // Nothing may disturb the last error between the start and this call: awaitCompletion() reads
    // it to tell a pending transfer from a failed one.
    return awaitCompletion(calls, overlapped, count, texts);
}

BOOL CDevicePort::awaitCompletion(const PortCalls& calls, OVERLAPPED& overlapped, DWORD* count,
                                  const TransferTexts& texts) {
    // If both are signalled, the wait reports the lower index, so a finished transfer counts as
    // finished even when a cancel arrives with it.
    const HANDLE waitSet[2] = {overlapped.hEvent, m_hCancelEvent};
    BOOL result = FALSE;
    DWORD waitResult = WAIT_FAILED;
    const HANDLE device = deviceHandle();
    // The first test sees the error of the start call: anything but pending skips the loop and
    // gives FALSE. Later tests see the error of getOverlappedResult, so "incomplete" waits again
    // and a real error ends the loop.
    while (isPending(plat::GetLastError())) {
        waitResult = m_time->waitForMultipleObjects(2, waitSet, FALSE, kTransferTimeoutMs);
        if (waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED_0) {
            if (calls.getOverlappedResult(device, &overlapped, count, FALSE)) {
                result = TRUE;
                break;
            }
        } else if (endsByCancel(waitResult)) {
            // With cancelFails set, as controlRequest() has it, a cancelled or timed-out transfer
            // is always FALSE. Otherwise the result is that of cancelIo, so TRUE can come with
            // fewer bytes than were asked for.
            result = calls.cancelIo(device) && !texts.cancelFails;
            drainCancelled(calls, device, overlapped, count);
            break;
        }
    }
    if (isCancelSignal(waitResult)) {
        libraryLog().lastError(texts.cancel);
    } else if (waitResult == WAIT_TIMEOUT) {
        libraryLog().lastError(texts.timeout);
    }
    return result;
}

// cancelIo only asks for the end; the buffer and the OVERLAPPED stay in use until the event is
// signalled. This waits for that, up to the transfer limit.
void CDevicePort::drainCancelled(const PortCalls& calls, HANDLE device, OVERLAPPED& overlapped,
                                 DWORD* count) {
    const DWORD lastError = plat::GetLastError();  // the Cancel/Timeout line reports it
    if (m_time->waitForMultipleObjects(1, &overlapped.hEvent, FALSE, kTransferTimeoutMs) ==
        WAIT_OBJECT_0) {
        DWORD arrived = 0;
        calls.getOverlappedResult(device, &overlapped, &arrived, FALSE);
        // Bytes that arrived before the cancel are kept: 100 of 512 gives a count of 100. A caller
        // with no use for the number passes null.
        if (count)
            *count = arrived;
    }
    plat::SetLastError(lastError);
}

BOOL CDevicePort::controlRequest(uint8_t opcode, uint8_t statusLength, DWORD dataLength) {
    static constexpr TransferTexts kTexts = {
        "IOCTL_WRITE_REGISTERS", "        *** IOCTL_WRITE_REGISTERS : Cancel. ",
        "        *** IOCTL_WRITE_REGISTERS : Timeout. ",
        "        ***** ERROR ***** IOCTL_WRITE_REGISTERS failed. bret = FALSE", true};
    PortLock hold(m_lock);
    m_quiet = opcode == protocol::kOpRead ? 1 : 0;
    if (!isOpen())
        return FALSE;
    const PortVariant variant = currentPortVariant();
    const PortCalls* calls = callsFor(variant, kTexts.name);
    if (!calls)
        return FALSE;

    namespace protocol = protocol;
    BYTE lengths[protocol::kCommandBytes] = {};
    lengths[protocol::kCommandStatusLengthByte] = statusLength;
    protocol::storeLe32(lengths + protocol::kCommandDataLengthByte, dataLength);
    protocol::IO_BLOCK block{};
    block.uOffset = 0;
    block.uLength = sizeof lengths;
    block.pbyData = lengths;
    block.uIndex = protocol::commandIndex(opcode);

    CKvarnLog& log = libraryLog();
    log.line(kPortLevel, "%s== %s [%02Xh] ==", "        IOCTL_WRITE_REGISTERS ",
             protocol::opcodeName(opcode), opcode);
    if (!m_quiet)
        log.hexDump(kPortLevel, lengths, sizeof lengths, "        Status(1)/Data(4) Length >> ");

    DWORD returned = 0;
    const BOOL result = issue(
        *calls, variant,
        [&](LPOVERLAPPED overlapped) {
            return calls->deviceIoControl(deviceHandle(), protocol::IOCTL_WRITE_REGISTERS, &block,
                                          sizeof block, nullptr, 0, &returned, overlapped);
        },
        &returned, kTexts);
    if (!result)
        log.error("%s", kTexts.failed);
    return result;
}

BOOL CDevicePort::read(void* buffer, DWORD bytes, DWORD* transferred) {
    static constexpr TransferTexts kTexts = {
        "ReadFile()", "        *** ReadFile() : Cancel. ", "        *** ReadFile() : Timeout. ",
        "        ***** ERROR ***** ReadFile() failed. bret = FALSE"};
    PortLock hold(m_lock);
    if (!isOpen() || !transferred)
        return FALSE;
    *transferred = 0;
    const PortVariant variant = currentPortVariant();
    const PortCalls* calls = callsFor(variant, kTexts.name);
    if (!calls)
        return FALSE;

    CKvarnLog& log = libraryLog();
    log.line(kPortLevel, "        == ReadFile() ==");
    const BOOL result =
        transferData(*calls, variant, bytes, transferred, kTexts, "*** CAUTION ***",
                     [&](DWORD* count, LPOVERLAPPED overlapped) {
                         return calls->readFile(deviceHandle(), buffer, bytes, count, overlapped);
                     });
    // Status bytes are shown even while the data of a READ command is not.
    if (result && *transferred == bytes && (!m_quiet || bytes == 2))
        log.hexDump(kPortLevel, buffer, bytes, kDumpPrefix);
    return result;
}

BOOL CDevicePort::write(const void* buffer, DWORD bytes, DWORD* transferred) {
    static constexpr TransferTexts kTexts = {
        "WriteFile()", "        *** WriteFile() : Cancel. ", "        *** WriteFile() : Timeout. ",
        "        ***** ERROR ***** WriteFile() failed. bret = FALSE"};
    PortLock hold(m_lock);
    if (!isOpen() || !transferred)
        return FALSE;
    const PortVariant variant = currentPortVariant();
    const PortCalls* calls = callsFor(variant, kTexts.name);
    if (!calls) {
        *transferred = 0;
        return FALSE;
    }

    CKvarnLog& log = libraryLog();
    log.line(kPortLevel, "        == WriteFile() ==");
    if (!m_quiet)
        log.hexDump(kPortLevel, buffer, bytes, kDumpPrefix);
    return transferData(*calls, variant, bytes, transferred, kTexts, "***** ERROR *****",
                        [&](DWORD* count, LPOVERLAPPED overlapped) {
                            return calls->writeFile(deviceHandle(), buffer, bytes, count,
                                                    overlapped);
                        });
}

BOOL CDevicePort::transferData(const PortCalls& calls, PortVariant variant, DWORD bytes,
                               DWORD* transferred, const TransferTexts& texts,
                               const char* shortLabel, const DataFunction& start) {
    DWORD count = bytes;
    const BOOL result = issue(
        calls, variant, [&](LPOVERLAPPED overlapped) { return start(&count, overlapped); }, &count,
        texts);
    CKvarnLog& log = libraryLog();
    if (!result) {
        log.error("%s", texts.failed);
    } else if (count != bytes) {
        log.error("        %s %s dwBytes=%d, dwActualBytes=%d", shortLabel, texts.name,
                  static_cast<int>(bytes), static_cast<int>(count));
    } else {
        log.line(kPortLevel, "        %s OK. dwBytes = %d, dwActualBytes = %d", texts.name,
                 static_cast<int>(bytes), static_cast<int>(count));
    }
    *transferred = count;
    return result;
}

}  // namespace kvarn
