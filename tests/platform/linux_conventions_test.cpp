// What the platform layer does off Windows only: $KVARN_* variables, Windows paths turned native,
// the system directory, and the C interface's events for callers without Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/test_env.h"
#include "kvarn/scanlib.h"
#include "platform/platform.h"

namespace {

using kvarn::test::readFile;
using kvarn::test::TempDir;

// Sets (or, given null, removes) a variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
            hadPrevious_ = true;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (hadPrevious_) {
            setenv(name_, previous_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::string previous_;
    bool hadPrevious_ = false;
};

std::string windowsForm(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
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
        // Drive C: as the root folder, and an empty variable as an unset one.
        {"/", "C:", "/"},
        {"/", "C:\\KvarnLog.txt", "/KvarnLog.txt"},
        {"", "C:\\KvarnLog.txt", "/tmp/KvarnLog.txt"},
        {"/srv/c", "C", "C"},
        {"/srv/c", "CX\\logs", "CX/logs"},
    };
    for (const auto& c : cases) {
        ScopedEnv drive("KVARN_DRIVE_C", c.drive);
        EXPECT_EQ(plat::toNativePath(c.windows), c.native) << c.windows;
    }
    EXPECT_EQ(plat::toNativePath(nullptr), "");
}

TEST(Paths, FopenOpensTheTranslatedPath) {
    TempDir dir;
    ScopedEnv drive("KVARN_DRIVE_C", dir.str().c_str());
    FILE* file = plat::fopen("C:\\KvarnLog.txt", "at");
    ASSERT_NE(file, nullptr);
    std::fputs("line\n", file);
    std::fclose(file);
    EXPECT_EQ(readFile(dir.file("KvarnLog.txt")), "line\n");
    EXPECT_EQ(plat::fopen("C:\\missing\\x.txt", "rb"), nullptr);
}

TEST(Modules, SystemDirectoryFollowsTheVariableInWindowsForm) {
    ScopedEnv env("KVARN_SYSTEM_DIR", "/opt/kvarn/lib/");
    const std::string expected = "\\opt\\kvarn\\lib";
    char buffer[64];
    EXPECT_EQ(plat::GetSystemDirectoryA(buffer, sizeof buffer), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    // Too short by the terminator or more: the size needed, terminator included.
    EXPECT_EQ(plat::GetSystemDirectoryA(buffer, static_cast<unsigned>(expected.size())),
              expected.size() + 1);
    EXPECT_EQ(plat::GetSystemDirectoryA(nullptr, 0), expected.size() + 1);
}

TEST(Modules, SystemDirectoryDefaultsToThePlatformLibraryFolder) {
    ScopedEnv env("KVARN_SYSTEM_DIR", nullptr);
    char buffer[MAX_PATH * 4];
    unsigned length = plat::GetSystemDirectoryA(buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof buffer);
    // The build puts every library in one folder, the test module's too.
    std::string folder =
        windowsForm(std::filesystem::path(KVARN_TEST_MODULE).parent_path().string());
    EXPECT_EQ(std::string(buffer), folder);
}

TEST(Modules, SystemDirectoryIsTheFolderOfALoadedKvarnScan) {
    ScopedEnv env("KVARN_SYSTEM_DIR", nullptr);
    // By its plain name, and by a versioned one (KvarnScan.so.1: a program linked by SONAME).
    for (const char* path : {KVARN_TEST_SCANLIB, KVARN_TEST_SCANLIB_BY_SONAME}) {
        SCOPED_TRACE(path);
        HMODULE library = plat::LoadLibraryA(path);
        ASSERT_NE(library, nullptr);
        char buffer[MAX_PATH * 4];
        unsigned length = plat::GetSystemDirectoryA(buffer, sizeof buffer);
        ASSERT_LT(length, sizeof buffer);
        EXPECT_EQ(std::string(buffer),
                  windowsForm(std::filesystem::path(path).parent_path().string()));
        plat::FreeLibrary(library);
    }
}

// Only KvarnScan.so and its versioned names (KvarnScan.so.<digits and dots>) are the library.
TEST(Modules, SystemDirectoryFollowsOnlyTheLibrarysOwnFileNames) {
    ScopedEnv env("KVARN_SYSTEM_DIR", nullptr);
    char buffer[MAX_PATH * 4];
    ASSERT_LT(plat::GetSystemDirectoryA(buffer, sizeof buffer), sizeof buffer);
    const std::string standard = buffer;
    struct Case {
        const char* name;
        bool isTheLibrary;
    };
    const Case cases[] = {
        {"KvarnScan.so.", false},
        {"KvarnScan.so.1x", false},
        {"KvarnScan.sox", false},
        {"KvarnScan.so.2.5", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir.path() / c.name;
        std::filesystem::create_directory(folder);
        const std::filesystem::path copy = folder / c.name;
        std::filesystem::copy_file(KVARN_TEST_SCANLIB, copy);
        HMODULE library = plat::LoadLibraryA(copy.c_str());
        ASSERT_NE(library, nullptr);
        ASSERT_LT(plat::GetSystemDirectoryA(buffer, sizeof buffer), sizeof buffer);
        EXPECT_EQ(std::string(buffer), c.isTheLibrary ? windowsForm(folder.string()) : standard);
        plat::FreeLibrary(library);
    }
}

// A relative module name is taken from the current folder, and its file name is absolute.
TEST(Modules, ARelativeNameLoadsFromTheCurrentFolder) {
    const std::filesystem::path module = KVARN_TEST_MODULE;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(module.parent_path().parent_path());
    const std::string folderName = module.parent_path().filename().string();
    for (const std::string& name :
         {folderName + "\\KvarnTestModule.dll", ".\\.\\" + folderName + "\\KvarnTestModule.dll"}) {
        SCOPED_TRACE(name);
        HMODULE loaded = plat::LoadLibraryA(name.c_str());
        EXPECT_NE(loaded, nullptr);
        char path[MAX_PATH * 4];
        const DWORD length = plat::GetModuleFileNameA(loaded, path, sizeof path);
        EXPECT_EQ(std::string(path, length), windowsForm(module.string()));
        plat::FreeLibrary(loaded);
    }
    std::filesystem::current_path(before);
}

TEST(Waits, CallerEventsOfTheCInterfaceAreOrdinaryEvents) {
    HANDLE event = KvarnCreateEvent(TRUE, FALSE);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(KvarnSetEvent(event));
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(KvarnCloseHandle(event));
    EXPECT_FALSE(KvarnSetEvent(event));
    EXPECT_FALSE(KvarnCloseHandle(event));
}

}  // namespace
