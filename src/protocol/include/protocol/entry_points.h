// The binary interface of a device-filter or stub library: the still-image driver's control codes,
// its IO_BLOCK, and the entry-point signatures, which are those of the Windows functions of the
// same names. The library's port calls it; the scanner simulator implements it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kvarn::protocol {

// Control codes of the USB still-image class driver.
inline constexpr DWORD IOCTL_WAIT_ON_DEVICE_EVENT = 0x80002008;
inline constexpr DWORD IOCTL_WRITE_REGISTERS = 0x80002010;

// The input of IOCTL_WRITE_REGISTERS.
struct IO_BLOCK {
    uint32_t uOffset;
    uint32_t uLength;
    BYTE* pbyData;
    uint32_t uIndex;
    uint32_t uAlignment;
};
static_assert(sizeof(void*) != 8 || sizeof(IO_BLOCK) == 24, "IO_BLOCK is 24 bytes on x64");

// Status code Windows keeps in OVERLAPPED::Internal while a transfer is in flight.
inline constexpr ULONG_PTR kOverlappedPending = 0x103;

using PFN_CreateFileA = HANDLE(WINAPI*)(LPCSTR fileName, DWORD access, DWORD shareMode,
                                        LPSECURITY_ATTRIBUTES attributes, DWORD creation,
                                        DWORD flags, HANDLE templateFile);
using PFN_CloseHandle = BOOL(WINAPI*)(HANDLE handle);
using PFN_DeviceIoControl = BOOL(WINAPI*)(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize,
                                          LPVOID outBuffer, DWORD outSize, LPDWORD returned,
                                          LPOVERLAPPED overlapped);
using PFN_GetOverlappedResult = BOOL(WINAPI*)(HANDLE file, LPOVERLAPPED overlapped,
                                              LPDWORD transferred, BOOL wait);
using PFN_CancelIo = BOOL(WINAPI*)(HANDLE file);
using PFN_ReadFile = BOOL(WINAPI*)(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD transferred,
                                   LPOVERLAPPED overlapped);
using PFN_WriteFile = BOOL(WINAPI*)(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD transferred,
                                    LPOVERLAPPED overlapped);

}  // namespace kvarn::protocol
