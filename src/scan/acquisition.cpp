#include "scan/acquisition.h"

#include "diag/log.h"
#include "ipm/global_buffer.h"
#include "scan/image_processing.h"

namespace kvarn::scan {

namespace {

class WorkFile {
  public:
    explicit WorkFile(const std::string& path) {
        plat::DeleteFileA(path.c_str());
        m_handle = plat::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~WorkFile() {
        if (open())
            plat::CloseHandle(m_handle);
    }
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    bool open() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    bool write(const BYTE* bytes, DWORD count) {
        DWORD written = 0;
        return plat::WriteFile(m_handle, bytes, count, &written, nullptr) && written == count;
    }

  private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

bool signalled(HANDLE event) {
    return plat::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

}  // namespace

uint16_t Acquisition::start(Job job) {
    stop();
    m_job = std::move(job);
    m_hStopEvent = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_hStopEvent)
        return STATUS_MEMORYERROR;
    // The thread's own reference to this module, released as it leaves.
    HMODULE module = nullptr;
    if (!plat::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCSTR>(&Acquisition::threadMain), &module)) {
        closeStopEvent();
        return STATUS_MEMORYERROR;
    }
    m_module = module;
    m_hAcquireThread =
        plat::CreateThread(nullptr, kStackBytes, &Acquisition::threadMain, this, 0, &m_threadId);
    if (!m_hAcquireThread) {
        plat::FreeLibrary(module);
        m_module = nullptr;
        // No thread stores this page: nothing may look as if one had.
        closeStopEvent();
        return STATUS_MEMORYERROR;
    }
    return STATUS_GOOD;
}

void Acquisition::closeStopEvent() {
    if (m_hStopEvent) {
        plat::CloseHandle(m_hStopEvent);
        m_hStopEvent = nullptr;
    }
}

DWORD WINAPI Acquisition::threadMain(LPVOID self) {
    auto* acquisition = static_cast<Acquisition*>(self);
    HMODULE module = acquisition->m_module;
    acquisition->fAcquireThread();
    // Nothing of this frame needs destruction: leaving from here skips none.
    plat::FreeLibraryAndExitThread(module, 0);
}

void Acquisition::fAcquireThread() {
    CKvarnLog& log = libraryLog();
    CScanner& scanner = *m_job.scanner;
    const SizeSet actual = m_job.actual;
    ipm::GlobalBuffer line;
    if (!line.allocate(actual.rowBytes)) {
        log.error("    ***** ERROR ***** fAcquireThread : STATUS_MEMORYERROR");
        scanner.setResultWords(STATUS_MEMORYERROR);
        return;
    }
    WorkFile file(m_job.workFile);
    if (!file.open()) {
        log.error("    ***** ERROR ***** fAcquireThread : STATUS_CREATEFILEERROR");
        scanner.setResultWords(STATUS_CREATEFILEERROR);
        return;
    }
    for (DWORD index = 0; index < actual.height; ++index) {
        if (signalled(m_hStopEvent)) {
            log.line(1, "    ***** Cancel *****");
            break;
        }
        DWORD delivered = 0;
        m_job.chain->getLinesData(1, line.data(), &delivered, actual.rowBytes);
        if (scanner.getStatus() != STATUS_GOOD)
            break;
        if (delivered != actual.rowBytes) {
            scanner.setLibraryCheckCondition("fAcquireThread() : Acquired data is not enough.");
            break;
        }
        if (!file.write(line.data(), actual.rowBytes)) {
            log.error("    ***** ERROR ***** fAcquireThread : STATUS_CREATEFILEERROR");
            scanner.setResultWords(STATUS_CREATEFILEERROR);
            break;
        }
        m_job.transfer->setProgress(
            static_cast<int16_t>((static_cast<uint64_t>(index) * 100 + 100) / actual.height));
        log.line(4, "    fAcquireThread() : dwActualTransferCount=%5d",
                 static_cast<int>(index + 1));
    }
}

Acquisition::Wait Acquisition::waitForEnd(DWORD ms) {
    if (!m_hAcquireThread)
        return Wait::kEnded;
    const HANDLE handles[2] = {m_hAcquireThread, m_hStopEvent};
    const DWORD result = plat::WaitForMultipleObjects(2, handles, FALSE, ms);
    if (result == WAIT_OBJECT_0) {
        closeThread();
        return Wait::kEnded;
    }
    return result == WAIT_OBJECT_0 + 1 ? Wait::kStopped : Wait::kTimeout;
}

void Acquisition::closeThread() {
    if (m_hAcquireThread) {
        plat::CloseHandle(m_hAcquireThread);
        m_hAcquireThread = nullptr;
    }
}

void Acquisition::stop() {
    if (m_hStopEvent)
        plat::SetEvent(m_hStopEvent);
    if (m_hAcquireThread) {
        if (plat::WaitForSingleObject(m_hAcquireThread, kStopWaitMs) != WAIT_OBJECT_0)
            libraryLog().error("    ***** ERROR ***** Acquisition thread did not end.");
        closeThread();
    }
    closeStopEvent();
}

Acquisition::~Acquisition() {
#ifdef _WIN32
    // Under the loader lock: a wait here could never end.
    abandon();
#else
    if (m_hAcquireThread && plat::GetCurrentThreadId() == m_threadId)
        abandon();
    else
        stop();
#endif
}

void Acquisition::abandon() {
    if (m_hStopEvent)
        plat::SetEvent(m_hStopEvent);
    closeThread();
    // The event stays: a thread still running may test it.
}

}  // namespace kvarn::scan
