// Files and devices.
//
// Overlapped convention (shared with every overlapped transfer in the process, including the
// simulator's): OVERLAPPED.Internal is 0x103 while a transfer is pending, otherwise the transfer's
// Win32 error code (0 = success); InternalHigh is the number of bytes transferred. Whoever
// completes a transfer writes InternalHigh, then stores Internal with release order
// (__atomic_store_n(&ov->Internal, code, __ATOMIC_RELEASE)), then sets hEvent.
// GetOverlappedResult reads Internal with acquire order; with wait = TRUE it waits on hEvent
// (or on the file handle when there is none) while Internal is 0x103; pending with
// wait = FALSE gives FALSE and ERROR_IO_INCOMPLETE.
//
// Files opened here never have a transfer pending: each ReadFile / WriteFile completes before it
// returns, fills the OVERLAPPED and sets its event. The still-image driver's control codes do not
// exist for a file, so DeviceIoControl fails at once with ERROR_INVALID_FUNCTION.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/errors.h"
#include "platform/posix/handles.h"

namespace plat::posix {

namespace {

constexpr ULONG_PTR kStatusPending = 0x103;
constexpr DWORD kTruncateExisting = 5;

class FileObject : public KernelObject {
  public:
    FileObject(int fd, bool overlapped, bool regular)
        : fd_(fd), overlapped_(overlapped), regular_(regular) {}
    ~FileObject() override { ::close(fd_); }
    // Nothing is ever pending on a file, so it is always signalled.
    bool isSignalled() const override { return true; }

    int fd() const { return fd_; }
    bool overlapped() const { return overlapped_; }
    bool regular() const { return regular_; }

  private:
    const int fd_;
    const bool overlapped_;
    const bool regular_;
};

std::shared_ptr<FileObject> findFile(HANDLE handle) {
    auto file = HandleTable::instance().findAs<FileObject>(handle);
    if (!file)
        SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

int openFlags(DWORD access, DWORD creation, bool* valid) {
    *valid = true;
    int flags = O_CLOEXEC;
    bool read = access & GENERIC_READ;
    bool write = access & GENERIC_WRITE;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (creation) {
        case CREATE_NEW:
            return flags | O_CREAT | O_EXCL;
        case CREATE_ALWAYS:
            return flags | O_CREAT | O_TRUNC;
        case OPEN_EXISTING:
            return flags;
        case OPEN_ALWAYS:
            return flags | O_CREAT;
        case kTruncateExisting:
            return flags | O_TRUNC;
        default:
            *valid = false;
            return flags;
    }
}

// Windows tells a missing file from a missing folder.
DWORD openError(int error, const std::string& path) {
    if (error == ENOENT) {
        auto slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0)
            return ERROR_PATH_NOT_FOUND;
    }
    return errorFromErrno(error);
}

// One transfer at the OVERLAPPED's offset when there is one (and the file can seek), else at
// the file position. Regular files are read or written whole; devices in one call.
ssize_t transfer(const FileObject& file, void* buffer, DWORD bytes, const OVERLAPPED* overlapped,
                 bool write) {
    off_t offset = -1;
    if (overlapped && file.regular()) {
        offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                                    overlapped->Offset);
    }
    size_t done = 0;
    while (done < bytes) {
        char* at = static_cast<char*>(buffer) + done;
        size_t left = bytes - done;
        ssize_t n = offset >= 0
                        ? (write ? ::pwrite(file.fd(), at, left, offset + static_cast<off_t>(done))
                                 : ::pread(file.fd(), at, left, offset + static_cast<off_t>(done)))
                        : (write ? ::write(file.fd(), at, left) : ::read(file.fd(), at, left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
        if (n == 0 || !file.regular())
            break;
    }
    return static_cast<ssize_t>(done);
}

// The handle is known to be a file here: a descriptor the system calls bad lacks the access.
DWORD transferError(int error) {
    return error == EBADF ? ERROR_ACCESS_DENIED : errorFromErrno(error);
}

void completeOverlapped(LPOVERLAPPED overlapped, DWORD error, DWORD bytes, bool signal) {
    overlapped->InternalHigh = bytes;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    if (signal && overlapped->hEvent)
        SetEvent(overlapped->hEvent);
}

BOOL transferFile(HANDLE handle, void* buffer, DWORD bytes, LPDWORD transferred,
                  LPOVERLAPPED overlapped, bool write) {
    auto file = findFile(handle);
    if (!file)
        return FALSE;
    if (transferred)
        *transferred = 0;
    if ((file->overlapped() && overlapped == nullptr) ||
        (transferred == nullptr && overlapped == nullptr) || (buffer == nullptr && bytes > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ssize_t done = transfer(*file, buffer, bytes, overlapped, write);
    DWORD error = done < 0 ? transferError(errno) : ERROR_SUCCESS;
    // An overlapped read at the end of a file reports the end instead of zero bytes.
    if (error == ERROR_SUCCESS && done == 0 && bytes > 0 && !write && overlapped &&
        file->regular()) {
        error = kErrorHandleEof;
    }
    DWORD count = done < 0 ? 0 : static_cast<DWORD>(done);
    if (overlapped)
        completeOverlapped(overlapped, error, count, error == ERROR_SUCCESS);
    if (transferred)
        *transferred = count;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

}  // namespace plat::posix

namespace plat {

using posix::HandleTable;

HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation,
                   DWORD flags, HANDLE) {
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool valid = false;
    int openMode = posix::openFlags(access, creation, &valid);
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = toNativePath(fileName);
    struct stat before {};
    bool existed = ::stat(path.c_str(), &before) == 0;
    if (existed && S_ISDIR(before.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fd = ::open(path.c_str(), openMode, 0666);
    if (fd < 0) {
        SetLastError(posix::openError(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    struct stat info {};
    bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    HANDLE handle = HandleTable::instance().add(
        std::make_shared<posix::FileObject>(fd, flags & FILE_FLAG_OVERLAPPED, regular));
    // Windows reports an opened existing file for the two dispositions that may create one.
    bool mayCreate = creation == CREATE_ALWAYS || creation == OPEN_ALWAYS;
    SetLastError(mayCreate && existed ? posix::kErrorAlreadyExists : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD transferred,
              LPOVERLAPPED overlapped) {
    return posix::transferFile(file, buffer, bytes, transferred, overlapped, false);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD transferred,
               LPOVERLAPPED overlapped) {
    return posix::transferFile(file, const_cast<LPVOID>(buffer), bytes, transferred, overlapped,
                               true);
}

BOOL DeviceIoControl(HANDLE device, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned,
                     LPOVERLAPPED overlapped) {
    if (!posix::findFile(device))
        return FALSE;
    if (returned)
        *returned = 0;
    if (overlapped)
        posix::completeOverlapped(overlapped, ERROR_INVALID_FUNCTION, 0, false);
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
    if (status == posix::kStatusPending && wait) {
        HANDLE waitOn = overlapped->hEvent ? overlapped->hEvent : file;
        if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED)
            return FALSE;
        status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
    }
    if (status == posix::kStatusPending) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (transferred)
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    return posix::findFile(file) ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::string path = toNativePath(fileName);
    if (::unlink(path.c_str()) != 0) {
        SetLastError(posix::openError(errno, path));
        return FALSE;
    }
    return TRUE;
}

}  // namespace plat
