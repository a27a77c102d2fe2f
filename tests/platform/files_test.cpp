// Paths, files and the overlapped-result convention.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_conditions.h"
#endif
#include "kit/test_env.h"
#include "platform/platform.h"

namespace {

using kvarn::test::readFile;
using kvarn::test::readTextFile;
using kvarn::test::TempDir;

// Status words of an OVERLAPPED record. Windows keeps NT status codes there; the POSIX layer
// keeps the Win32 error code itself (0x103 is pending on both).
constexpr ULONG_PTR kPending = 0x103;
#ifdef _WIN32
constexpr ULONG_PTR kAborted = 0xC0000120;
#else
constexpr ULONG_PTR kAborted = ERROR_OPERATION_ABORTED;
#endif

std::string windowsForm(std::string path) {
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

TEST(Paths, WindowsFormReachesTheFile) {
    TempDir dir;
    const std::string log = windowsForm(dir.file("KvarnLog.txt"));
    FILE* file = plat::fopen(log.c_str(), "at");
    ASSERT_NE(file, nullptr) << log;
    std::fputs("line\n", file);
    std::fclose(file);
    EXPECT_EQ(readTextFile(plat::toNativePath(log.c_str())), "line\n");
    EXPECT_EQ(readTextFile(dir.file("KvarnLog.txt")), "line\n");
    EXPECT_EQ(plat::fopen(windowsForm(dir.file("missing/x.txt")).c_str(), "rb"), nullptr);
#ifdef _WIN32
    // Windows takes the library's paths as they are.
    for (const char* path :
         {"C:\\", "C:\\KvarnLog.txt", "\\opt\\KvarDFIL.dll", "work\\Scan.raw", ""})
        EXPECT_EQ(plat::toNativePath(path), path);
    EXPECT_EQ(plat::toNativePath(nullptr), "");
#endif
}

TEST(Files, CreationDispositionsBehaveLikeWindows) {
    TempDir dir;
    const std::string existing = windowsForm(dir.file("existing.bin"));
    const std::string fresh = windowsForm(dir.file("fresh.bin"));
    std::ofstream(dir.file("existing.bin")) << "old";
    struct Case {
        const std::string* path;
        DWORD creation;
        bool opens;
        DWORD error;  // last error after the call
        const char* contentAfter;
    };
    const std::string missingFolder = windowsForm(dir.file("no/such/file.bin"));
    const Case cases[] = {
        {&existing, OPEN_EXISTING, true, 0, "old"},
        {&existing, OPEN_ALWAYS, true, 183, "old"},
        {&existing, CREATE_NEW, false, 80, "old"},
        {&existing, CREATE_ALWAYS, true, 183, ""},
        {&fresh, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {&fresh, CREATE_NEW, true, 0, ""},
        {&missingFolder, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        plat::SetLastError(0);
        HANDLE file = plat::CreateFileA(c.path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        c.creation, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << *c.path << " " << c.creation;
        EXPECT_EQ(plat::GetLastError(), c.error) << *c.path << " " << c.creation;
        if (file != INVALID_HANDLE_VALUE)
            plat::CloseHandle(file);
        if (c.contentAfter) {
            EXPECT_EQ(readFile(plat::toNativePath(c.path->c_str())), c.contentAfter);
        }
    }
    HANDLE folder =
        plat::CreateFileA(dir.str().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(folder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

// A transfer's outcome once it has finished. Off Windows a plain file's transfers finish before the
// call returns; Windows may answer ERROR_IO_PENDING and finish them later.
BOOL finished(BOOL result, HANDLE file, LPOVERLAPPED overlapped, LPDWORD count) {
#ifdef _WIN32
    if (!result && plat::GetLastError() == ERROR_IO_PENDING)
        return plat::GetOverlappedResult(file, overlapped, count, TRUE);
#else
    static_cast<void>(file);
    static_cast<void>(overlapped);
    static_cast<void>(count);
#endif
    return result;
}

TEST(Files, OverlappedTransfersFillTheRecordAndSignal) {
    TempDir dir;
    const std::string path = dir.file("device");
    HANDLE file = plat::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);

    OVERLAPPED write{};
    write.Internal = kPending;
    write.hEvent = event;
    DWORD count = 0;
    ASSERT_TRUE(
        finished(plat::WriteFile(file, "0123456789", 10, &count, &write), file, &write, &count));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(write.Internal, 0u);
    EXPECT_EQ(write.InternalHigh, 10u);
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(plat::GetOverlappedResult(file, &write, &count, FALSE));

    plat::ResetEvent(event);
    OVERLAPPED read{};
    read.Offset = 4;
    read.hEvent = event;
    char data[16] = {};
    ASSERT_TRUE(
        finished(plat::ReadFile(file, data, sizeof data, nullptr, &read), file, &read, &count));
    EXPECT_EQ(std::string(data), "456789");
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    count = 0;
    EXPECT_TRUE(plat::GetOverlappedResult(file, &read, &count, TRUE));
    EXPECT_EQ(count, 6u);

    OVERLAPPED atEnd{};
    atEnd.Offset = 10;
    EXPECT_FALSE(
        finished(plat::ReadFile(file, data, sizeof data, &count, &atEnd), file, &atEnd, &count));
    EXPECT_EQ(plat::GetLastError(), 38u);  // end of file

    EXPECT_FALSE(plat::ReadFile(file, data, sizeof data, &count, nullptr));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    OVERLAPPED control{};
    control.hEvent = event;
    DWORD returned = 99;
    EXPECT_FALSE(plat::DeviceIoControl(file, 0x80002010, data, 5, nullptr, 0, &returned, &control));
#ifdef _WIN32
    // The file system's answer to a code it does not know (Wine's is "not supported").
    EXPECT_THAT(plat::GetLastError(),
                testing::AnyOf(DWORD(ERROR_INVALID_FUNCTION), DWORD(ERROR_NOT_SUPPORTED)));
#else
    // A file stands for the device off Windows, and has none of its control codes.
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(returned, 0u);
#endif
    EXPECT_TRUE(plat::CancelIo(file));

    EXPECT_TRUE(plat::CloseHandle(file));
    EXPECT_FALSE(plat::ReadFile(file, data, 1, &count, &read));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(plat::CancelIo(file));
    plat::CloseHandle(event);
    EXPECT_EQ(readFile(path), "0123456789");
}

TEST(Files, PlainFileReadsAtItsPosition) {
    TempDir dir;
    std::ofstream(dir.file("plain")) << "abcdef";
    HANDLE file = plat::CreateFileA(dir.file("plain").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char data[4] = {};
    DWORD count = 0;
    ASSERT_TRUE(plat::ReadFile(file, data, 3, &count, nullptr));
    EXPECT_EQ(std::string(data, count), "abc");
    ASSERT_TRUE(plat::ReadFile(file, data, 4, &count, nullptr));
    EXPECT_EQ(std::string(data, count), "def");
    ASSERT_TRUE(plat::ReadFile(file, data, 4, &count, nullptr));  // end: success, no bytes
    EXPECT_EQ(count, 0u);
    plat::CloseHandle(file);
}

TEST(OverlappedResult, FollowsTheStatusWordOfTheRecord) {
    HANDLE event = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED pending{};
    pending.Internal = kPending;
    pending.hEvent = event;
    DWORD count = 123;
    EXPECT_FALSE(plat::GetOverlappedResult(nullptr, &pending, &count, FALSE));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

    // Completed by another thread: InternalHigh first, the status with release order, the event.
    std::thread completer([&] {
        plat::Sleep(20);
        pending.InternalHigh = 2;
        __atomic_store_n(&pending.Internal, ULONG_PTR{0}, __ATOMIC_RELEASE);
        plat::SetEvent(event);
    });
    EXPECT_TRUE(plat::GetOverlappedResult(nullptr, &pending, &count, TRUE));
    EXPECT_EQ(count, 2u);
    completer.join();

    OVERLAPPED failed{};
    failed.Internal = kAborted;
    failed.InternalHigh = 1;
    EXPECT_FALSE(plat::GetOverlappedResult(nullptr, &failed, &count, TRUE));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 1u);

    // Pending without an event waits on the file handle; a bad one fails instead of hanging.
    OVERLAPPED noEvent{};
    noEvent.Internal = kPending;
    EXPECT_FALSE(plat::GetOverlappedResult(nullptr, &noEvent, &count, TRUE));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    plat::CloseHandle(event);
}

TEST(Files, DeleteFileRemovesAndReportsMissing) {
    TempDir dir;
    std::ofstream(dir.file("gone.raw")) << "x";
    EXPECT_TRUE(plat::DeleteFileA(windowsForm(dir.file("gone.raw")).c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone.raw")));
    EXPECT_FALSE(plat::DeleteFileA(windowsForm(dir.file("gone.raw")).c_str()));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// Windows' value; the platform header does not name it.
constexpr DWORD kTruncateExisting = 5;

HANDLE openFile(const std::string& path, DWORD access, DWORD creation) {
    return plat::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             creation, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(Files, TruncationAndUnknownDispositionsBehaveLikeWindows) {
    TempDir dir;
    const std::string existing = windowsForm(dir.file("existing.bin"));
    const std::string fresh = windowsForm(dir.file("fresh.bin"));
    struct Case {
        const char* what;
        const std::string path;
        DWORD creation;
        DWORD error;                // 0: opens
        const char* existingAfter;  // the existing file's content after the call
    };
    const Case cases[] = {
        {"truncate an existing file", existing, kTruncateExisting, 0, ""},
        {"truncate a missing file", fresh, kTruncateExisting, ERROR_FILE_NOT_FOUND, "old"},
        {"no disposition", existing, 0, ERROR_INVALID_PARAMETER, "old"},
        {"a disposition past the last", existing, 6, ERROR_INVALID_PARAMETER, "old"},
        {"an empty name", "", OPEN_EXISTING, ERROR_PATH_NOT_FOUND, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir.file("existing.bin"), std::ios::binary) << "old";
        plat::SetLastError(12345);
        HANDLE file = openFile(c.path, GENERIC_READ | GENERIC_WRITE, c.creation);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.error == 0);
        EXPECT_EQ(plat::GetLastError(), c.error);
        if (file != INVALID_HANDLE_VALUE)
            plat::CloseHandle(file);
        EXPECT_EQ(readFile(dir.file("existing.bin")), c.existingAfter);
        EXPECT_FALSE(std::filesystem::exists(dir.file("fresh.bin")));
    }
}

TEST(Files, TransfersNeedTheAccessTheFileWasOpenedWith) {
    TempDir dir;
    std::ofstream(dir.file("data.bin"), std::ios::binary) << "abc";
    const std::string path = dir.file("data.bin");
    struct Case {
        const char* what;
        DWORD access;
        bool write;
    };
    const Case cases[] = {
        {"read from a file opened for writing", GENERIC_WRITE, false},
        {"write to a file opened for reading", GENERIC_READ, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE file = openFile(path, c.access, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        char data[4] = "xyz";
        DWORD count = 99;
        BOOL done = c.write ? plat::WriteFile(file, data, 3, &count, nullptr)
                            : plat::ReadFile(file, data, 3, &count, nullptr);
        EXPECT_FALSE(done);
        EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(std::string(data), "xyz");
        plat::CloseHandle(file);
        EXPECT_EQ(readFile(path), "abc");
    }
}

TEST(Files, DeleteFileTellsWhatStoodInTheWay) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        const char* what;
        std::string path;
        DWORD error;
    };
    const Case cases[] = {
        {"a missing file", windowsForm(dir.file("missing.raw")), ERROR_FILE_NOT_FOUND},
        {"a file in a missing folder", windowsForm(dir.file("no/such/file.raw")),
         ERROR_PATH_NOT_FOUND},
        {"a folder", windowsForm(dir.file("folder")), ERROR_ACCESS_DENIED},
        {"a missing file named without a folder", "kvarn-no-such-file.raw", ERROR_FILE_NOT_FOUND},
        {"a missing file in the root folder", "\\kvarn-no-such-file.raw", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(plat::DeleteFileA(c.path.c_str()));
        EXPECT_EQ(plat::GetLastError(), c.error);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
}

TEST(Files, ControlCodesOnAClosedHandleFailAsInvalidHandle) {
    TempDir dir;
    HANDLE file = openFile(dir.file("device"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(plat::CloseHandle(file));
    char data[4] = {};
    DWORD returned = 99;
    EXPECT_FALSE(plat::DeviceIoControl(file, 0x80002010, data, 4, data, 4, &returned, nullptr));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

#ifndef _WIN32
// Calls Windows leaves to the caller (a null pointer faults there); here they fail cleanly.
TEST(Files, MissingPointersFailCleanly) {
    TempDir dir;
    HANDLE file = openFile(dir.file("f"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A file never has a transfer pending, so waiting on it returns at once.
    EXPECT_EQ(plat::WaitForSingleObject(file, INFINITE), WAIT_OBJECT_0);
    struct Case {
        const char* what;
        std::function<bool()> fails;
        DWORD error;
    };
    DWORD count = 0;
    const Case cases[] = {
        {"open without a name",
         [] {
             return plat::CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr) == INVALID_HANDLE_VALUE;
         },
         ERROR_PATH_NOT_FOUND},
        {"delete without a name", [] { return !plat::DeleteFileA(nullptr); }, ERROR_PATH_NOT_FOUND},
        {"a result without its record",
         [&] { return !plat::GetOverlappedResult(file, nullptr, &count, TRUE); },
         ERROR_INVALID_PARAMETER},
        {"a read into no buffer",
         [&] { return !plat::ReadFile(file, nullptr, 4, &count, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"a write from no buffer",
         [&] { return !plat::WriteFile(file, nullptr, 4, &count, nullptr); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        plat::SetLastError(0);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
    }
    plat::CloseHandle(file);
    // The C library's own rule for fopen: null and EINVAL.
    for (const auto& [path, mode] : {std::pair<const char*, const char*>{nullptr, "rb"},
                                     std::pair<const char*, const char*>{"C:\\x.txt", nullptr}}) {
        errno = 0;
        EXPECT_EQ(plat::fopen(path, mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

// The lowest descriptor number free now: with the limit there, no file can be opened.
rlim_t lowestFreeDescriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return static_cast<rlim_t>(fd);
}

DWORD writeFailure(const std::string& path, const std::string& bytes) {
    HANDLE file = openFile(path, GENERIC_WRITE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD count = 0;
    BOOL done = plat::WriteFile(file, bytes.data(), DWORD(bytes.size()), &count, nullptr);
    DWORD error = done ? 0 : plat::GetLastError();
    plat::CloseHandle(file);
    return error;
}

DWORD openFailure(const std::string& path, DWORD access) {
    HANDLE file = openFile(path, access, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE)
        return plat::GetLastError();
    plat::CloseHandle(file);
    return 0;
}

TEST(Files, SystemErrorsBecomeTheirWin32Codes) {
    TempDir dir;
    const std::string plain = dir.file("plain");
    std::ofstream(plain) << "x";
    const std::string unreadable = dir.file("unreadable");
    std::ofstream(unreadable) << "x";
    ASSERT_EQ(::chmod(unreadable.c_str(), 0200), 0);
    const std::string socketPath = dir.file("socket");
    const kvarn::test::BoundSocket listener(socketPath);
    ASSERT_TRUE(listener.bound());

    struct Case {
        const char* what;
        std::function<DWORD()> error;  // the failed call's last error
        DWORD expected;
    };
    const Case cases[] = {
        {"a path through a file (ENOTDIR)", [&] { return openFailure(plain + "/x", GENERIC_READ); },
         ERROR_PATH_NOT_FOUND},
        {"a name too long (ENAMETOOLONG)",
         [&] { return openFailure(dir.file(std::string(300, 'n')), GENERIC_READ); },
         ERROR_PATH_NOT_FOUND},
        {"a file its mode keeps closed (EACCES)",
         [&] {
             kvarn::test::FileModesApply modes;
             if (!modes.modesCount())
                 return DWORD(ERROR_ACCESS_DENIED);  // root keeps its override: not testable
             return openFailure(unreadable, GENERIC_READ);
         },
         ERROR_ACCESS_DENIED},
        {"too many open files (EMFILE)",
         [&] {
             kvarn::test::ScopedLimit limit(RLIMIT_NOFILE, lowestFreeDescriptor());
             return openFailure(plain, GENERIC_READ);
         },
         4},
        {"a full device (ENOSPC)", [] { return writeFailure("/dev/full", "x"); }, 112},
        {"a value the kernel refuses (EINVAL)",
         [] { return writeFailure("/proc/self/oom_score_adj", "x\n"); }, ERROR_INVALID_PARAMETER},
        {"a socket, which cannot be opened (ENXIO)",
         [&] { return openFailure(socketPath, GENERIC_READ); }, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error(), c.expected) << c.what;
    // The next open after each failure works.
    EXPECT_EQ(openFailure(plain, GENERIC_READ), 0u);
}

// A signal the program handles, arriving while a device read waits, does not end the read.
TEST(Files, ATransferGoesOnAfterASignal) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    HANDLE file = openFile(fifo, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    kvarn::test::InterruptingSignal signal;
    std::atomic<pid_t> readerId{0};
    char data[5] = {};
    DWORD count = 0;
    BOOL done = FALSE;
    std::thread reader([&] {
        readerId = kvarn::test::threadId();
        done = plat::ReadFile(file, data, 4, &count, nullptr);
    });
    while (readerId == 0)
        std::this_thread::yield();
    // Interrupted in its wait, the read waits again; only then does the data come.
    kvarn::test::sleepsIn(readerId, SYS_read);
    signal.interrupt(reader.native_handle());
    kvarn::test::sleepsIn(readerId, SYS_read);
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(::write(writer, "abcd", 4), 4);
    reader.join();
    ::close(writer);
    plat::CloseHandle(file);
    EXPECT_TRUE(done);
    EXPECT_EQ(count, 4u);
    EXPECT_STREQ(data, "abcd");
}

TEST(Files, AWriteCutShortByTheFileSizeLimitReportsWhatWentIn) {
    TempDir dir;
    const std::string path = dir.file("limited");
    std::ofstream(path) << "";
    HANDLE file = openFile(path, GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD first = 0;
    DWORD second = 99;
    BOOL firstDone = FALSE;
    BOOL secondDone = TRUE;
    {
        kvarn::test::FileSizeLimit limit(4);
        firstDone = plat::WriteFile(file, "0123456789", 10, &first, nullptr);
        secondDone = plat::WriteFile(file, "89", 2, &second, nullptr);
    }
    const DWORD error = plat::GetLastError();
    plat::CloseHandle(file);
    // What fitted went in and counts; the write after it fails.
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(first, 4u);
    EXPECT_FALSE(secondDone);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(readFile(path), "0123");
}
#endif

}  // namespace
