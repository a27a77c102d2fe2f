// The Win32-shaped subset of operating-system services the library uses.
//
// Every call keeps its Win32 name, arguments and results, so code written against Windows reads
// the same here. On Windows each plat:: name is the system function itself; on Linux the calls are
// implemented in posix/ (library kvarn-platform, shared by KvarnScan and KvarDFIL so that handles
// made by one are valid in the other). Paths the library builds are in Windows form; the file
// calls translate them (see toNativePath).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kvarn/wintypes.h"
#include "platform/attributes.h"

#ifdef _WIN32

namespace plat {
using ::CancelIo;
using ::CloseHandle;
using ::CreateFileA;
using ::DeleteCriticalSection;
using ::DeleteFileA;
using ::DeviceIoControl;
using ::EnterCriticalSection;
using ::FormatMessageA;
using ::FreeLibrary;
using ::FreeLibraryAndExitThread;
using ::GetCurrentThreadId;
using ::GetExitCodeThread;
using ::GetLastError;
using ::GetModuleFileNameA;
using ::GetModuleHandleExA;
using ::GetOverlappedResult;
using ::GetProcAddress;
using ::GetSystemDirectoryA;
using ::GetTickCount;
using ::GlobalFree;
using ::GlobalLock;
using ::GlobalReAlloc;
using ::GlobalSize;
using ::GlobalUnlock;
using ::InitializeCriticalSection;
using ::LeaveCriticalSection;
using ::LoadLibraryA;
using ::LocalFree;
using ::ReadFile;
using ::RegCloseKey;
using ::RegCreateKeyExA;
using ::RegDeleteValueA;
using ::RegOpenKeyExA;
using ::RegQueryValueExA;
using ::RegSetValueExA;
using ::ResetEvent;
using ::SetEvent;
using ::SetLastError;
using ::Sleep;
using ::WaitForMultipleObjects;
using ::WaitForSingleObject;
using ::WriteFile;
BOOL GetVersionExA(OSVERSIONINFOA* info);  // the system call is deprecated; this wraps it
// The system's, unless a test makes them fail (platform/test_hooks.h).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// The system's, unless a test replaced it (platform/test_hooks.h).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
}  // namespace plat

#else  // POSIX

#define WINAPI

typedef uint32_t ULONG;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef intptr_t (*FARPROC)();
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Windows x64 layout (32 bytes).
struct OVERLAPPED {
    ULONG_PTR Internal;      // status of the transfer
    ULONG_PTR InternalHigh;  // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32);

struct CRITICAL_SECTION {
    void* impl;  // recursive lock made by InitializeCriticalSection
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

// Last-error codes.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_BADKEY 1010L
#define ERROR_NOT_FOUND 1168L
#define ERROR_TIMEOUT 1460L

// Waits.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Files and devices.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Global memory.
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// Messages.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// Modules.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// Registry.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_OPTION_NON_VOLATILE 0u

// OS version.
#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

namespace plat {

// Handles, events and waits. A HANDLE names an event, a thread or an open file; any other value
// is refused with ERROR_INVALID_HANDLE, never dereferenced.
KVARN_EXPORT HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                 BOOL initialState, LPCSTR name);
KVARN_EXPORT BOOL SetEvent(HANDLE event);
KVARN_EXPORT BOOL ResetEvent(HANDLE event);
KVARN_EXPORT BOOL CloseHandle(HANDLE handle);
KVARN_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
KVARN_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                          DWORD milliseconds);

// Threads. A thread handle is signalled when the thread has ended. CreateThread is a test's
// stand-in while one is set (platform/test_hooks.h).
KVARN_EXPORT HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                 DWORD creationFlags, LPDWORD threadId);
KVARN_EXPORT BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Releases a reference to `module` and ends the calling thread with `exitCode`, from code that
// is not in that module: a thread can so leave a library it keeps loaded. Frames between the
// thread's start routine and this call are left without running their destructors, as on
// Windows; the start routine's caller frees the module, then marks the thread ended.
[[noreturn]] KVARN_EXPORT void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
KVARN_EXPORT DWORD GetCurrentThreadId();

// Critical sections (recursive, like Windows').
KVARN_EXPORT void InitializeCriticalSection(LPCRITICAL_SECTION section);
KVARN_EXPORT void EnterCriticalSection(LPCRITICAL_SECTION section);
KVARN_EXPORT void LeaveCriticalSection(LPCRITICAL_SECTION section);
KVARN_EXPORT void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Last error (per thread) and system message texts.
KVARN_EXPORT DWORD GetLastError();
KVARN_EXPORT void SetLastError(DWORD error);
KVARN_EXPORT DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                  LPSTR buffer, DWORD size, va_list* arguments);
KVARN_EXPORT HLOCAL LocalFree(HLOCAL memory);

// Time.
KVARN_EXPORT void Sleep(DWORD milliseconds);
KVARN_EXPORT DWORD GetTickCount();

// Movable global memory.
KVARN_EXPORT HGLOBAL GlobalAlloc(unsigned flags, SIZE_T bytes);
KVARN_EXPORT HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, unsigned flags);
KVARN_EXPORT LPVOID GlobalLock(HGLOBAL memory);
KVARN_EXPORT BOOL GlobalUnlock(HGLOBAL memory);
KVARN_EXPORT SIZE_T GlobalSize(HGLOBAL memory);
KVARN_EXPORT HGLOBAL GlobalFree(HGLOBAL memory);

// Modules. A name ending in ".dll" loads the ".so" of the same stem.
KVARN_EXPORT HMODULE LoadLibraryA(LPCSTR fileName);
KVARN_EXPORT BOOL FreeLibrary(HMODULE module);
KVARN_EXPORT FARPROC GetProcAddress(HMODULE module, LPCSTR name);
KVARN_EXPORT DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
KVARN_EXPORT BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleNameOrAddress, HMODULE* module);
KVARN_EXPORT unsigned GetSystemDirectoryA(LPSTR buffer, unsigned size);

// Operating-system version: a current Windows NT (10.0).
KVARN_EXPORT BOOL GetVersionExA(OSVERSIONINFOA* info);

// Files and devices. A device or plain file opened with FILE_FLAG_OVERLAPPED completes every
// transfer at once; device control codes do not exist for such files and fail with
// ERROR_INVALID_FUNCTION.
KVARN_EXPORT HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES attributes, DWORD creation, DWORD flags,
                                HANDLE templateFile);
KVARN_EXPORT BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD transferred,
                           LPOVERLAPPED overlapped);
KVARN_EXPORT BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD transferred,
                            LPOVERLAPPED overlapped);
KVARN_EXPORT BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize,
                                  LPVOID outBuffer, DWORD outSize, LPDWORD returned,
                                  LPOVERLAPPED overlapped);
KVARN_EXPORT BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                      BOOL wait);
KVARN_EXPORT BOOL CancelIo(HANDLE file);
KVARN_EXPORT BOOL DeleteFileA(LPCSTR fileName);

// Registry under HKEY_LOCAL_MACHINE, kept in the registry file ($KVARN_REGISTRY).
KVARN_EXPORT LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                   PHKEY result);
KVARN_EXPORT LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                                     DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES attributes,
                                     PHKEY result, LPDWORD disposition);
KVARN_EXPORT LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                      LPBYTE data, LPDWORD dataSize);
KVARN_EXPORT LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                    const BYTE* data, DWORD dataSize);
KVARN_EXPORT LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
KVARN_EXPORT LSTATUS RegCloseKey(HKEY key);

}  // namespace plat

#endif  // _WIN32

namespace plat {

// A path in Windows form as the file system takes it: on Linux "\" becomes "/" and a leading
// "C:" the folder $KVARN_DRIVE_C (default /tmp). On Windows the path as it is.
KVARN_EXPORT std::string toNativePath(const char* windowsPath);

// The run-time library's fopen, on a path in Windows form.
KVARN_EXPORT FILE* fopen(const char* windowsPath, const char* mode);

}  // namespace plat
