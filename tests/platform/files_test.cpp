// Paths, files and the overlapped-result convention.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
