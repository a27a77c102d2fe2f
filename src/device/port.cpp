#include "device/port.h"

#include <chrono>

#include "device/opcodes.h"
#include "diag/log.h"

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

// The manual-reset event of one transfer.
class TransferEvent {
  public:
    TransferEvent() : m_event(plat::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~TransferEvent() {
        if (m_event)
            plat::CloseHandle(m_event);
    }
    TransferEvent(const TransferEvent&) = delete;
    TransferEvent& operator=(const TransferEvent&) = delete;
    HANDLE get() const { return m_event; }

  private:
    HANDLE m_event;
};

bool isPending(DWORD error) {
    return error == ERROR_IO_PENDING || error == ERROR_IO_INCOMPLETE;
}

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
      m_time(&kvarn::SystemDeviceTime()) {
    // Made first, the log is destroyed after the port: waits ending at destruction still log.
    KvarnLog();
    plat::InitializeCriticalSection(&m_lock);
}

CDevicePort::~CDevicePort() {
    if (m_hCancelEvent)
        plat::SetEvent(m_hCancelEvent);
    {
        std::unique_lock<std::mutex> hold(m_waitMutex);
        m_waitsLeft.wait_for(hold, kWaitDrainLimit, [this] { return m_pendingWaits == 0; });
    }
    if (m_hCancelEvent)
        plat::CloseHandle(m_hCancelEvent);
    plat::DeleteCriticalSection(&m_lock);
    // The library stays loaded (the handle may still be open), but no port uses its tables.
    if (m_hModule)
        kvarn::ForgetEntryPoints();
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

bool CDevicePort::LoadEntryPoints(PortVariant variant) {
    if (kvarn::LoadedPortCalls(variant, m_hModule))
        return true;
    if (!m_hModule) {
        // Tables left from an earlier hold describe no module of this port.
        kvarn::ForgetEntryPoints();
        const std::string file = LibraryPath();
        m_hModule = plat::LoadLibraryA(file.c_str());
        if (!m_hModule) {
            KvarnLog().error("        ***** ERROR ***** Load DeviceFileter failed. filename=%s",
                             file.c_str());
            return false;
        }
    }
    // A module held from the other variant serves too: both variants load the same file.
    if (kvarn::ResolveEntryPoints(variant, m_hModule))
        return true;
    KvarnLog().error(variant == PortVariant::kFilter
                         ? "        ***** ERROR ***** DeviceFileter GetProcAddress() failed."
                         : "        ***** ERROR ***** Stub GetProcAddress() failed.");
    return false;
}

void CDevicePort::FreeEntryPoints() {
    kvarn::ForgetEntryPoints();
    if (m_hModule)
        plat::FreeLibrary(m_hModule);
    m_hModule = nullptr;
}

BOOL CDevicePort::Open(const char* devicePath, HANDLE* handle) {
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
        const PortCalls* calls = kvarn::LoadedPortCalls(variant, m_hModule);
        if (devicePath) {
            opened = calls->CreateFile(devicePath, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr);
        }
    }
    if (handle)
        *handle = opened;
    if (opened == INVALID_HANDLE_VALUE) {
        log.error("        ***** ERROR ***** Scanner_Open() failed. Port=%s", pathText(devicePath));
        return FALSE;
    }
    m_hDeviceHandle = opened;
    log.line(kPortLevel, "        Scanner_Open() succeeded. Port=%s, Handle=%08X",
             pathText(devicePath), handleText(opened));
    return TRUE;
}

BOOL CDevicePort::Close() {
    const PortVariant variant = kvarn::CurrentPortVariant();
    if (variant == PortVariant::kPlain) {
        if (IsOpen())
            plat::CloseHandle(m_hDeviceHandle);
        m_hDeviceHandle = INVALID_HANDLE_VALUE;
    } else {
        if (IsOpen()) {
            // The stub's handle is the library's own event.
            const PortCalls* calls = variant == PortVariant::kStub
                                         ? kvarn::LoadedPortCalls(PortVariant::kPlain, nullptr)
                                         : CallsFor(variant, "Scanner_Close()");
            if (!calls)
                return FALSE;
            calls->CloseHandle(m_hDeviceHandle);
        }
        m_hDeviceHandle = INVALID_HANDLE_VALUE;
        FreeEntryPoints();
    }
    KvarnLog().line(kPortLevel,
                    "        Scanner_Close() succeeded. m_hDeviceHandle = INVALID_HANDLE_VALUE.");
    return TRUE;
}

// ---- transfers

const PortCalls* CDevicePort::CallsFor(PortVariant variant, const char* operation) const {
    const PortCalls* calls = kvarn::LoadedPortCalls(variant, m_hModule);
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
    TransferEvent event;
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
    while (isPending(plat::GetLastError())) {
        waitResult = m_time->WaitForMultipleObjects(2, waitSet, FALSE, kTransferTimeoutMs);
        if (waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED_0) {
            if (calls.GetOverlappedResult(m_hDeviceHandle, &overlapped, count, FALSE)) {
                result = TRUE;
                break;
            }
        } else if (endsByCancel(waitResult)) {
            result = calls.CancelIo(m_hDeviceHandle);
            DrainCancelled(calls, overlapped, count);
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

void CDevicePort::DrainCancelled(const PortCalls& calls, OVERLAPPED& overlapped, DWORD* count) {
    const DWORD lastError = plat::GetLastError();  // the Cancel/Timeout line reports it
    if (m_time->WaitForMultipleObjects(1, &overlapped.hEvent, FALSE, kTransferTimeoutMs) ==
        WAIT_OBJECT_0) {
        DWORD arrived = 0;
        calls.GetOverlappedResult(m_hDeviceHandle, &overlapped, &arrived, FALSE);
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
    m_quiet = opcode == kvarn::kOpRead ? 1 : 0;
    if (!IsOpen())
        return FALSE;
    const PortVariant variant = kvarn::CurrentPortVariant();
    const PortCalls* calls = CallsFor(variant, kTexts.name);
    if (!calls)
        return FALSE;

    BYTE lengths[5] = {statusLength, BYTE(dataLength), BYTE(dataLength >> 8),
                       BYTE(dataLength >> 16), BYTE(dataLength >> 24)};
    kvarn::IO_BLOCK block{};
    block.uOffset = 0;
    block.uLength = sizeof lengths;
    block.pbyData = lengths;
    block.uIndex = static_cast<uint32_t>(opcode) << 8;

    kvarn::CKvarnLog& log = KvarnLog();
    log.line(kPortLevel, "%s== %s [%02Xh] ==", "        IOCTL_WRITE_REGISTERS ",
             kvarn::OpcodeName(opcode), opcode);
    if (!m_quiet)
        log.hexDump(kPortLevel, lengths, sizeof lengths, "        Status(1)/Data(4) Length >> ");

    DWORD returned = 0;
    const BOOL result = Issue(
        *calls, variant,
        [&](LPOVERLAPPED overlapped) {
            return calls->DeviceIoControl(m_hDeviceHandle, kvarn::IOCTL_WRITE_REGISTERS, &block,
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
            return calls->ReadFile(m_hDeviceHandle, buffer, bytes, &count, overlapped);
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
            return calls->WriteFile(m_hDeviceHandle, buffer, bytes, &count, overlapped);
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
