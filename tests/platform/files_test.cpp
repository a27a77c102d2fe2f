// Paths, files and the overlapped-result convention.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kit/test_env.h"
#include "platform/platform.h"

namespace {

using kvarn::test::readFile;
using kvarn::test::TempDir;

constexpr ULONG_PTR kPending = 0x103;

class DriveC {
  public:
    explicit DriveC(const char* folder) {
        if (const char* old = std::getenv("KVARN_DRIVE_C"))
            previous_ = old;
        if (folder) {
            setenv("KVARN_DRIVE_C", folder, 1);
        } else {
            unsetenv("KVARN_DRIVE_C");
        }
    }
    ~DriveC() {
        if (previous_.empty()) {
            unsetenv("KVARN_DRIVE_C");
        } else {
            setenv("KVARN_DRIVE_C", previous_.c_str(), 1);
        }
    }

  private:
    std::string previous_;
};

std::string windowsForm(std::string path) {
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

TEST(Paths, WindowsFormTranslatesToNative) {
    struct Case {
        const char* drive;  // $KVARN_DRIVE_C, null = unset
        const char* windows;
        const char* native;
    };
    const Case cases[] = {
        {nullptr, "C:\\", "/tmp/"},
        {nullptr, "C:\\KvarnLog.txt", "/tmp/KvarnLog.txt"},
        {"/srv/c", "c:\\logs\\KvarnLog.txt", "/srv/c/logs/KvarnLog.txt"},
        {"/srv/c/", "C:\\logs\\", "/srv/c/logs/"},
        {"/srv/c", "C:", "/srv/c"},
        {"/srv/c", "C:/mixed\\slashes", "/srv/c/mixed/slashes"},
        {"/srv/c", "C:relative", "C:relative"},
        {"/srv/c", "D:\\logs", "D:/logs"},
        {"/srv/c", "\\opt\\kvarn\\KvarDFIL.dll", "/opt/kvarn/KvarDFIL.dll"},
        {"/srv/c", "work\\Scan.raw", "work/Scan.raw"},
        {"/srv/c", "/already/native", "/already/native"},
        {"/srv/c", "", ""},
    };
    for (const auto& c : cases) {
        DriveC drive(c.drive);
        EXPECT_EQ(plat::toNativePath(c.windows), c.native) << c.windows;
    }
    EXPECT_EQ(plat::toNativePath(nullptr), "");
}

TEST(Paths, FopenOpensTheTranslatedPath) {
    TempDir dir;
    DriveC drive(dir.str().c_str());
    FILE* file = plat::fopen("C:\\KvarnLog.txt", "at");
    ASSERT_NE(file, nullptr);
    std::fputs("line\n", file);
    std::fclose(file);
    EXPECT_EQ(readFile(dir.file("KvarnLog.txt")), "line\n");
    EXPECT_EQ(plat::fopen("C:\\missing\\x.txt", "rb"), nullptr);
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

TEST(Files, OverlappedTransfersCompleteAtOnce) {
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
    ASSERT_TRUE(plat::WriteFile(file, "0123456789", 10, &count, &write));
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
    ASSERT_TRUE(plat::ReadFile(file, data, sizeof data, nullptr, &read));
    EXPECT_EQ(std::string(data), "456789");
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    count = 0;
    EXPECT_TRUE(plat::GetOverlappedResult(file, &read, &count, TRUE));
    EXPECT_EQ(count, 6u);

    OVERLAPPED atEnd{};
    atEnd.Offset = 10;
    EXPECT_FALSE(plat::ReadFile(file, data, sizeof data, &count, &atEnd));
    EXPECT_EQ(plat::GetLastError(), 38u);  // end of file

    EXPECT_FALSE(plat::ReadFile(file, data, sizeof data, &count, nullptr));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    OVERLAPPED control{};
    control.hEvent = event;
    DWORD returned = 99;
    EXPECT_FALSE(plat::DeviceIoControl(file, 0x80002010, data, 5, nullptr, 0, &returned, &control));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(returned, 0u);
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
    failed.Internal = ERROR_OPERATION_ABORTED;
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
