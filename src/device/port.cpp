#include "device/port.h"

#include <chrono>

#include "device/opcodes.h"
#include "device/overlapped.h"
#include "diag/log.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"

using kvarn::KvarnLog;
using kvarn::PortCalls;
using kvarn::PortVariant;

namespace {

constexpr const char* kDumpPrefix = "        >> ";

// How long destruction lets pending event waits take to leave. They wake at once on the cancel
// event; the limit only matters when a waiting thread no longer exists (on Windows the threads
// of an exiting process are gone before the library is unloaded).
#ifdef _WIN32
constexpr auto kWaitDrainLimit = std::chrono::milliseconds(1000);
#else
constexpr auto kWaitDrainLimit = std::chrono::milliseconds(CDevicePort::kTransferTimeoutMs);
#endif

// Holds the port lock for one transfer.
class PortLock {
  public:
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
    return waitResult == WAIT_OBJECT_0 + 1 || waitResult == WAIT_OBJECT_0 + 2 ||
           waitResult == WAIT_ABANDONED_0 + 1 || waitResult == WAIT_ABANDONED_0 + 2 ||
           waitResult == WAIT_TIMEOUT;
}

bool isCancelSignal(DWORD waitResult) {
    return waitResult != WAIT_TIMEOUT && endsByCancel(waitResult);
}

unsigned handleText(HANDLE handle) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

const char* pathText(const char* path) {
    return path ? path : "";
}

}  // namespace

CDevicePort::CDevicePort()
    : m_hCancelEvent(plat::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_hCloseEvent(plat::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_time(&kvarn::SystemDeviceTime()) {
    // Made first, the log is destroyed after the port: waits ending at destruction still log.
    KvarnLog();
    plat::InitializeCriticalSection(&m_lock);
}

CDevicePort::~CDevicePort() {
    if (m_hCancelEvent)
        plat::SetEvent(m_hCancelEvent);
    {
        std::unique_lock<std::mutex> hold(m_stateMutex);
        m_waitsLeft.wait_for(hold, kWaitDrainLimit, [this] { return m_pendingWaits == 0; });
    }
    if (m_hCancelEvent)
        plat::CloseHandle(m_hCancelEvent);
    if (m_hCloseEvent)
        plat::CloseHandle(m_hCloseEvent);
    plat::DeleteCriticalSection(&m_lock);
    // The library stays loaded: the handle may still be open.
}

void CDevicePort::SetTime(kvarn::IDeviceTime* time) {
    m_time = time ? time : &kvarn::SystemDeviceTime();
}

// ---- open and close

std::string CDevicePort::LibraryPath() {
    char directory[MAX_PATH] = {};
    const unsigned length = plat::GetSystemDirectoryA(directory, sizeof directory);
    if (length == 0 || length >= sizeof directory)
        directory[0] = '\0';
    return std::string(directory) + "\\" + KvarnLog().prefix() + "DFIL.dll";
}

const PortCalls* CDevicePort::LoadedCalls(PortVariant variant) const {
    switch (variant) {
        case PortVariant::kPlain:
            return &kvarn::PlainPortCalls();
        case PortVariant::kStub:
            return m_stubCalls ? &*m_stubCalls : nullptr;
        case PortVariant::kFilter:
            return m_filterCalls ? &*m_filterCalls : nullptr;
    }
    return nullptr;
}

// Called with the port lock held.
bool CDevicePort::LoadEntryPoints(PortVariant variant) {
    if (LoadedCalls(variant))
        return true;
    std::lock_guard<std::mutex> state(m_stateMutex);
    if (!m_hModule) {
        const std::string file = LibraryPath();
        m_hModule = plat::LoadLibraryA(file.c_str());
        if (!m_hModule) {
            KvarnLog().error("        ***** ERROR ***** Load DeviceFileter failed. filename=%s",
                             file.c_str());
            return false;
        }
    }
    // A module held from the other variant serves too: both variants load the same file.
    std::optional<PortCalls>& table = variant == PortVariant::kStub ? m_stubCalls : m_filterCalls;
    table = kvarn::ResolveEntryPoints(variant, m_hModule);
    if (table)
        return true;
    KvarnLog().error(variant == PortVariant::kFilter
                         ? "        ***** ERROR ***** DeviceFileter GetProcAddress() failed."
                         : "        ***** ERROR ***** Stub GetProcAddress() failed.");
    return false;
}

// Called with the port lock and the state mutex held.
void CDevicePort::FreeEntryPoints() {
    m_stubCalls.reset();
    m_filterCalls.reset();
    if (m_hModule)
        plat::FreeLibrary(m_hModule);
    m_hModule = nullptr;
}

void CDevicePort::SetDeviceHandle(HANDLE handle) {
    std::lock_guard<std::mutex> state(m_stateMutex);
    m_hDeviceHandle = handle;
}

BOOL CDevicePort::Open(const char* devicePath, HANDLE* handle) {
    PortLock hold(m_lock);
    kvarn::CKvarnLog& log = KvarnLog();
    HANDLE opened = INVALID_HANDLE_VALUE;
    const PortVariant variant = kvarn::CurrentPortVariant();
    if (variant != PortVariant::kPlain && !LoadEntryPoints(variant)) {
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
            opened = LoadedCalls(variant)->CreateFile(devicePath, GENERIC_READ | GENERIC_WRITE,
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
    SetDeviceHandle(opened);
    log.line(kPortLevel, "        Scanner_Open() succeeded. Port=%s, Handle=%08X",
             pathText(devicePath), handleText(opened));
    return TRUE;
}

BOOL CDevicePort::Close() {
    // Pending event waits end first: they call through the entry points and use the handle.
    EndEventWaits();
    const BOOL closed = CloseOpenHandle();
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        plat::ResetEvent(m_hCloseEvent);
        m_closing = false;
    }
    if (closed) {
        KvarnLog().line(
            kPortLevel,
            "        Scanner_Close() succeeded. m_hDeviceHandle = INVALID_HANDLE_VALUE.");
    }
    return closed;
}

BOOL CDevicePort::CloseOpenHandle() {
    PortLock hold(m_lock);
    const PortVariant variant = kvarn::CurrentPortVariant();
    const HANDLE device = DeviceHandle();
    if (variant == PortVariant::kPlain) {
        if (device != INVALID_HANDLE_VALUE)
            plat::CloseHandle(device);
        SetDeviceHandle(INVALID_HANDLE_VALUE);
        return TRUE;
    }
    if (device != INVALID_HANDLE_VALUE) {
        // The stub's handle is the library's own event.
        const PortCalls* calls = variant == PortVariant::kStub
                                     ? &kvarn::PlainPortCalls()
                                     : CallsFor(variant, "Scanner_Close()");
        if (!calls)
            return FALSE;
        calls->CloseHandle(device);
    }
    std::lock_guard<std::mutex> state(m_stateMutex);
    m_hDeviceHandle = INVALID_HANDLE_VALUE;
    FreeEntryPoints();
    return TRUE;
}

// ---- transfers

const PortCalls* CDevicePort::CallsFor(PortVariant variant, const char* operation) const {
    const PortCalls* calls = LoadedCalls(variant);
    if (!calls) {
        KvarnLog().error(
            "        ***** ERROR ***** %s : the %s entry points are not loaded (the port variant "
            "changed while the port is open).",
            operation, kvarn::PortVariantName(variant));
    }
    return calls;
}

BOOL CDevicePort::Issue(const PortCalls& calls, PortVariant variant, const IssueFunction& issue,
                        DWORD* count, const TransferTexts& texts) {
    if (variant == PortVariant::kStub)
        return issue(nullptr);
    kvarn::TransferEvent event;
    if (!event.get())
        return FALSE;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (issue(&overlapped))
        return TRUE;
    return AwaitCompletion(calls, overlapped, count, texts);
}

BOOL CDevicePort::AwaitCompletion(const PortCalls& calls, OVERLAPPED& overlapped, DWORD* count,
                                  const TransferTexts& texts) {
    const HANDLE waitSet[2] = {overlapped.hEvent, m_hCancelEvent};
    BOOL result = FALSE;
    DWORD waitResult = WAIT_FAILED;
    const HANDLE device = DeviceHandle();
    while (kvarn::isPending(plat::GetLastError())) {
        waitResult = m_time->WaitForMultipleObjects(2, waitSet, FALSE, kTransferTimeoutMs);
        if (waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED_0) {
            if (calls.GetOverlappedResult(device, &overlapped, count, FALSE)) {
                result = TRUE;
                break;
            }
        } else if (endsByCancel(waitResult)) {
            result = calls.CancelIo(device);
            DrainCancelled(calls, device, overlapped, count);
            break;
        }
    }
    if (isCancelSignal(waitResult)) {
        KvarnLog().lastError(texts.cancel);
    } else if (waitResult == WAIT_TIMEOUT) {
        KvarnLog().lastError(texts.timeout);
    }
    return result;
}

void CDevicePort::DrainCancelled(const PortCalls& calls, HANDLE device, OVERLAPPED& overlapped,
                                 DWORD* count) {
    const DWORD lastError = plat::GetLastError();  // the Cancel/Timeout line reports it
    if (m_time->WaitForMultipleObjects(1, &overlapped.hEvent, FALSE, kTransferTimeoutMs) ==
        WAIT_OBJECT_0) {
        DWORD arrived = 0;
        calls.GetOverlappedResult(device, &overlapped, &arrived, FALSE);
        if (count)
            *count = arrived;
    }
    plat::SetLastError(lastError);
}

BOOL CDevicePort::ControlRequest(uint8_t opcode, uint8_t statusLength, DWORD dataLength) {
    static constexpr TransferTexts kTexts = {
        "IOCTL_WRITE_REGISTERS", "        *** IOCTL_WRITE_REGISTERS : Cancel. ",
        "        *** IOCTL_WRITE_REGISTERS : Timeout. ",
        "        ***** ERROR ***** IOCTL_WRITE_REGISTERS failed. bret = FALSE"};
    PortLock hold(m_lock);
    m_quiet = opcode == kvarn::protocol::kOpRead ? 1 : 0;
    if (!IsOpen())
        return FALSE;
    const PortVariant variant = kvarn::CurrentPortVariant();
    const PortCalls* calls = CallsFor(variant, kTexts.name);
    if (!calls)
        return FALSE;

    namespace protocol = kvarn::protocol;
    BYTE lengths[protocol::kCommandBytes] = {};
    lengths[protocol::kCommandStatusLengthByte] = statusLength;
    protocol::storeLe32(lengths + protocol::kCommandDataLengthByte, dataLength);
    protocol::IO_BLOCK block{};
    block.uOffset = 0;
    block.uLength = sizeof lengths;
    block.pbyData = lengths;
    block.uIndex = protocol::commandIndex(opcode);

    kvarn::CKvarnLog& log = KvarnLog();
    log.line(kPortLevel, "%s== %s [%02Xh] ==", "        IOCTL_WRITE_REGISTERS ",
             kvarn::OpcodeName(opcode), opcode);
    if (!m_quiet)
        log.hexDump(kPortLevel, lengths, sizeof lengths, "        Status(1)/Data(4) Length >> ");

    DWORD returned = 0;
    const BOOL result = Issue(
        *calls, variant,
        [&](LPOVERLAPPED overlapped) {
            return calls->DeviceIoControl(DeviceHandle(), protocol::IOCTL_WRITE_REGISTERS, &block,
                                          sizeof block, nullptr, 0, &returned, overlapped);
        },
        &returned, kTexts);
    if (!result)
        log.error("%s", kTexts.failed);
    return result;
}

BOOL CDevicePort::Read(void* buffer, DWORD bytes, DWORD* transferred) {
    static constexpr TransferTexts kTexts = {
        "ReadFile()", "        *** ReadFile() : Cancel. ", "        *** ReadFile() : Timeout. ",
        "        ***** ERROR ***** ReadFile() failed. bret = FALSE"};
    PortLock hold(m_lock);
    if (!IsOpen() || !transferred)
        return FALSE;
    *transferred = 0;
    const PortVariant variant = kvarn::CurrentPortVariant();
    const PortCalls* calls = CallsFor(variant, kTexts.name);
    if (!calls)
        return FALSE;

    kvarn::CKvarnLog& log = KvarnLog();
    log.line(kPortLevel, "        == ReadFile() ==");
    DWORD count = bytes;
    const BOOL result = Issue(
        *calls, variant,
        [&](LPOVERLAPPED overlapped) {
            return calls->ReadFile(DeviceHandle(), buffer, bytes, &count, overlapped);
        },
        &count, kTexts);
    if (!result) {
        log.error("%s", kTexts.failed);
    } else if (count != bytes) {
        log.error("        *** CAUTION *** ReadFile() dwBytes=%d, dwActualBytes=%d",
                  static_cast<int>(bytes), static_cast<int>(count));
    } else {
        log.line(kPortLevel, "        ReadFile() OK. dwBytes = %d, dwActualBytes = %d",
                 static_cast<int>(bytes), static_cast<int>(count));
        // Status bytes are shown even while the data of a READ command is not.
        if (!m_quiet || bytes == 2)
            log.hexDump(kPortLevel, buffer, count, kDumpPrefix);
    }
    *transferred = count;
    return result;
}

BOOL CDevicePort::Write(const void* buffer, DWORD bytes, DWORD* transferred) {
    static constexpr TransferTexts kTexts = {
        "WriteFile()", "        *** WriteFile() : Cancel. ", "        *** WriteFile() : Timeout. ",
        "        ***** ERROR ***** WriteFile() failed. bret = FALSE"};
    PortLock hold(m_lock);
    if (!IsOpen() || !transferred)
        return FALSE;
    const PortVariant variant = kvarn::CurrentPortVariant();
    const PortCalls* calls = CallsFor(variant, kTexts.name);
    if (!calls) {
        *transferred = 0;
        return FALSE;
    }

    kvarn::CKvarnLog& log = KvarnLog();
    log.line(kPortLevel, "        == WriteFile() ==");
    if (!m_quiet)
        log.hexDump(kPortLevel, buffer, bytes, kDumpPrefix);
    DWORD count = bytes;
    const BOOL result = Issue(
        *calls, variant,
        [&](LPOVERLAPPED overlapped) {
            return calls->WriteFile(DeviceHandle(), buffer, bytes, &count, overlapped);
        },
        &count, kTexts);
    if (!result) {
        log.error("%s", kTexts.failed);
    } else if (count != bytes) {
        log.error("        ***** ERROR ***** WriteFile() dwBytes=%d, dwActualBytes=%d",
                  static_cast<int>(bytes), static_cast<int>(count));
    } else {
        log.line(kPortLevel, "        WriteFile() OK. dwBytes = %d, dwActualBytes = %d",
                 static_cast<int>(bytes), static_cast<int>(count));
    }
    *transferred = count;
    return result;
}
