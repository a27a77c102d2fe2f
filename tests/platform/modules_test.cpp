// Module loading, module file names, the system directory and the OS version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "platform/platform.h"

namespace {

#ifndef _WIN32
std::string windowsForm(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}
#endif

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('\\'));
}

// Whether two paths name the same file: Windows file names are compared without case.
bool samePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
#else
    return a == b;
#endif
}

// The running program's path in Windows form, asked of the system past the platform layer.
std::string programPath() {
#ifdef _WIN32
    char path[MAX_PATH * 4];
    DWORD size = sizeof path;
    if (!::QueryFullProcessImageNameA(::GetCurrentProcess(), 0, path, &size))
        return {};
    return std::string(path, size);
#else
    return windowsForm(std::filesystem::read_symlink("/proc/self/exe").string());
#endif
}

// The test module in Windows form: on Windows beside the program, elsewhere where the build put it.
std::string testModule() {
#ifdef _WIN32
    return folderOf(programPath()) + "\\" KVARN_TEST_MODULE_NAME;
#else
    return windowsForm(KVARN_TEST_MODULE);
#endif
}

// The name the library would use: a ".dll" ending, in any case (the ".so" off Windows).
std::string testModuleAsDll() {
    std::string path = testModule();
    return path.substr(0, path.rfind('.')) + ".DLL";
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

TEST(Modules, DllNameLoadsTheModuleAndItsExports) {
    HMODULE module = plat::LoadLibraryA(testModuleAsDll().c_str());
    ASSERT_NE(module, nullptr) << testModuleAsDll();
    auto answer = procAs<int (*)()>(plat::GetProcAddress(module, "kvarnTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    EXPECT_EQ(plat::GetProcAddress(module, "noSuchExport"), nullptr);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(plat::GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t{3})), nullptr);

    // The file that was loaded (Windows may keep the caller's spelling of the ending).
    EXPECT_PRED2(samePath, fileNameOf(module), testModule());
    // The module's own view of itself (from an address inside it) is the same module.
    auto self = procAs<HMODULE (*)()>(plat::GetProcAddress(module, "kvarnTestModuleSelf"));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self(), module);

    EXPECT_TRUE(plat::FreeLibrary(module));
    EXPECT_FALSE(plat::FreeLibrary(module));
    // A module no longer loaded: Windows answers ERROR_MOD_NOT_FOUND, the POSIX layer
    // ERROR_INVALID_HANDLE.
#ifdef _WIN32
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
#else
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
#endif
    EXPECT_EQ(plat::GetProcAddress(module, "kvarnTestModuleAnswer"), nullptr);
}

TEST(Modules, MissingModulesAndUnknownHandlesFail) {
    // A name too short to end in ".dll" is looked for as it is (Windows adds the ending).
    for (const char* name : {"C:\\no\\such\\KvarDFIL.dll", "x"}) {
        EXPECT_EQ(plat::LoadLibraryA(name), nullptr) << name;
        EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_MOD_NOT_FOUND)) << name;
    }
    int notAModule = 0;
    auto bogus = reinterpret_cast<HMODULE>(&notAModule);
    EXPECT_EQ(plat::GetProcAddress(bogus, "kvarnTestModuleAnswer"), nullptr);
    EXPECT_FALSE(plat::FreeLibrary(bogus));
    char name[16];
    EXPECT_EQ(plat::GetModuleFileNameA(bogus, name, sizeof name), 0u);
}

TEST(Modules, FileNamesAreInWindowsFormAndCutLikeWindows) {
    const std::string exe = programPath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(fileNameOf(nullptr), exe);

    // An address inside the program names the program.
    HMODULE program = nullptr;
    ASSERT_TRUE(plat::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&programPath), &program));
    EXPECT_EQ(fileNameOf(program), exe);

    HMODULE platform = nullptr;
    ASSERT_TRUE(plat::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&plat::Sleep), &platform));
    std::string platformName = fileNameOf(platform);
    EXPECT_EQ(platformName.find('/'), std::string::npos);
#ifdef _WIN32
    // The platform calls are the system's own, from a module of the system directory.
    char system[MAX_PATH];
    ASSERT_GT(plat::GetSystemDirectoryA(system, sizeof system), 0u);
    EXPECT_PRED2(samePath, folderOf(platformName), system);
#else
    // The name the loader found it by: the SONAME.
    EXPECT_EQ(platformName.substr(folderOf(platformName).size()),
              std::string("\\") + KVARN_PLATFORM_SONAME);
#endif

    char cut[6] = "xxxxx";
    plat::SetLastError(0);
    EXPECT_EQ(plat::GetModuleFileNameA(nullptr, cut, sizeof cut), sizeof cut);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(cut, 5), exe.substr(0, 5));
#ifndef _WIN32
    // Terminated in the last byte, as current Windows does (Wine, like Windows XP, fills it with
    // the next character instead).
    EXPECT_EQ(cut[5], '\0');
#endif
}

TEST(Modules, SystemDirectoryAnswersTheSizeItNeeds) {
    char buffer[MAX_PATH * 4];
    unsigned length = plat::GetSystemDirectoryA(buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof buffer);
    const std::string folder(buffer);
    EXPECT_EQ(folder.size(), length);
    EXPECT_EQ(folder.find('/'), std::string::npos);
    // Too short by the terminator or more: the size needed, terminator included.
    EXPECT_EQ(plat::GetSystemDirectoryA(buffer, length), length + 1);
    EXPECT_EQ(plat::GetSystemDirectoryA(nullptr, 0), length + 1);
}

TEST(Version, IsACurrentWindowsNt) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(plat::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
#ifdef _WIN32
    // What Windows answers depends on the program's manifest; any NT 6 or later.
    EXPECT_GE(info.dwMajorVersion, 6u);
#else
    // Off Windows the layer answers as a current Windows 10 would.
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_GE(info.dwBuildNumber, 10240u);
#endif
    info.dwOSVersionInfoSize = 0;
    EXPECT_FALSE(plat::GetVersionExA(&info));
}

TEST(Modules, AnAddressNoModuleHoldsNamesNoModule) {
    const auto heap = std::make_unique<int>(0);
    int stack = 0;
    for (const void* address :
         {static_cast<const void*>(heap.get()), static_cast<const void*>(&stack)}) {
        HMODULE module = reinterpret_cast<HMODULE>(uintptr_t{1});
        EXPECT_FALSE(plat::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                              static_cast<LPCSTR>(address), &module));
        EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(module, nullptr);
    }
}

// Whether the test module is loaded in the process now, asked by its name.
bool testModuleLoaded() {
    HMODULE module = nullptr;
    return plat::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    testModuleAsDll().c_str(), &module) != FALSE;
}

DWORD WINAPI loadAndLeave(LPVOID parameter) {
    HMODULE module = plat::LoadLibraryA(testModuleAsDll().c_str());
    *static_cast<bool*>(parameter) = module != nullptr;
    if (module)
        plat::FreeLibraryAndExitThread(module, 5);
    return 1;  // not reached once the module loaded
}

TEST(Modules, FreeLibraryAndExitThreadEndsTheThreadAndDropsItsReference) {
    ASSERT_FALSE(testModuleLoaded());
    bool loaded = false;
    HANDLE thread = plat::CreateThread(nullptr, 0, loadAndLeave, &loaded, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(plat::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(loaded);
    DWORD code = 0;
    ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 5u);
    plat::CloseHandle(thread);
    EXPECT_FALSE(testModuleLoaded());
}

#ifndef _WIN32
void* loadAndLeaveNativeThread(void* parameter) {
    loadAndLeave(parameter);
    return parameter;  // not reached once the module loaded
}

// A thread the system made, not CreateThread: the call still frees the module and ends it.
TEST(Modules, FreeLibraryAndExitThreadEndsAThreadOfTheSystemToo) {
    ASSERT_FALSE(testModuleLoaded());
    bool loaded = false;
    pthread_t thread{};
    ASSERT_EQ(pthread_create(&thread, nullptr, loadAndLeaveNativeThread, &loaded), 0);
    void* result = &loaded;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(result, nullptr);  // ended by the call, not by returning
    EXPECT_FALSE(testModuleLoaded());
}

// Calls Windows leaves to the caller (a null pointer faults there); here they fail cleanly.
TEST(Modules, MissingNamesAndResultsFailCleanly) {
    char name[8] = "keep";
    HMODULE program = nullptr;
    ASSERT_TRUE(plat::GetModuleHandleExA(0, nullptr, &program));
    struct Case {
        const char* what;
        std::function<bool()> fails;
        DWORD error;
    };
    const Case cases[] = {
        {"load without a name", [] { return plat::LoadLibraryA(nullptr) == nullptr; },
         ERROR_INVALID_PARAMETER},
        {"load an empty name", [] { return plat::LoadLibraryA("") == nullptr; },
         ERROR_INVALID_PARAMETER},
        {"a handle without a place for it",
         [] { return !plat::GetModuleHandleExA(0, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
        {"a file name into no buffer",
         [&] { return plat::GetModuleFileNameA(program, nullptr, 0) == 0; },
         ERROR_INSUFFICIENT_BUFFER},
        {"a file name into an empty buffer",
         [&] { return plat::GetModuleFileNameA(program, name, 0) == 0; },
         ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        plat::SetLastError(0);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
    }
    EXPECT_STREQ(name, "keep");
    EXPECT_TRUE(plat::FreeLibrary(program));
}
#endif

}  // namespace
