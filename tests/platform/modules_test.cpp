// Module loading, module file names, the system directory and the OS version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace {

std::string windowsForm(std::string path) {
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

// The test module's path as the library would write it: Windows form, ".dll" ending.
std::string moduleAsDll() {
    std::string path = windowsForm(KVARN_TEST_MODULE);
    return path.substr(0, path.size() - 3) + ".DLL";
}

// Through void(*)(), the type that converts to any function pointer without a warning.
template <class Function>
Function procAs(FARPROC proc) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

std::string fileNameOf(HMODULE module) {
    char name[MAX_PATH * 4];
    DWORD length = plat::GetModuleFileNameA(module, name, sizeof name);
    return std::string(name, length);
}

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            previous_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (previous_.empty()) {
            unsetenv(name_);
        } else {
            setenv(name_, previous_.c_str(), 1);
        }
    }

  private:
    const char* name_;
    std::string previous_;
};

TEST(Modules, DllNameLoadsTheSharedObjectOfTheSameStem) {
    HMODULE module = plat::LoadLibraryA(moduleAsDll().c_str());
    ASSERT_NE(module, nullptr);
    auto answer = procAs<int (*)()>(plat::GetProcAddress(module, "kvarnTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    EXPECT_EQ(plat::GetProcAddress(module, "noSuchExport"), nullptr);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(plat::GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t{3})), nullptr);

    EXPECT_EQ(fileNameOf(module), windowsForm(KVARN_TEST_MODULE));
    // The module's own view of itself (from an address inside it) is the same module.
    auto self = procAs<HMODULE (*)()>(plat::GetProcAddress(module, "kvarnTestModuleSelf"));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self(), module);

    EXPECT_TRUE(plat::FreeLibrary(module));
    EXPECT_FALSE(plat::FreeLibrary(module));
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(plat::GetProcAddress(module, "kvarnTestModuleAnswer"), nullptr);
}

TEST(Modules, MissingModulesAndUnknownHandlesFail) {
    EXPECT_EQ(plat::LoadLibraryA("C:\\no\\such\\KvarDFIL.dll"), nullptr);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    int notAModule = 0;
    auto bogus = reinterpret_cast<HMODULE>(&notAModule);
    EXPECT_EQ(plat::GetProcAddress(bogus, "kvarnTestModuleAnswer"), nullptr);
    EXPECT_FALSE(plat::FreeLibrary(bogus));
    char name[16];
    EXPECT_EQ(plat::GetModuleFileNameA(bogus, name, sizeof name), 0u);
}

TEST(Modules, FileNamesAreInWindowsFormAndCutLikeWindows) {
    std::string exe = windowsForm(std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(fileNameOf(nullptr), exe);

    HMODULE platform = nullptr;
    ASSERT_TRUE(plat::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&plat::Sleep), &platform));
    std::string platformName = fileNameOf(platform);
    EXPECT_EQ(platformName.substr(platformName.rfind('\\')), "\\libkvarn-platform.so");
    EXPECT_EQ(platformName.find('/'), std::string::npos);

    char cut[6] = "xxxxx";
    plat::SetLastError(0);
    EXPECT_EQ(plat::GetModuleFileNameA(nullptr, cut, sizeof cut), sizeof cut);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(cut), exe.substr(0, 5));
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
    HMODULE library = plat::LoadLibraryA(KVARN_TEST_SCANLIB);
    ASSERT_NE(library, nullptr);
    char buffer[MAX_PATH * 4];
    unsigned length = plat::GetSystemDirectoryA(buffer, sizeof buffer);
    ASSERT_LT(length, sizeof buffer);
    EXPECT_EQ(std::string(buffer),
              windowsForm(std::filesystem::path(KVARN_TEST_SCANLIB).parent_path().string()));
    plat::FreeLibrary(library);
}

TEST(Version, IsACurrentWindowsNt) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(plat::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_GE(info.dwBuildNumber, 10240u);
    info.dwOSVersionInfoSize = 0;
    EXPECT_FALSE(plat::GetVersionExA(&info));
}

}  // namespace
