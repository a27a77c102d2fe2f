// Error codes the posix layer sets beyond those platform.h names, and the errno translation.
#pragma once

#include "platform/platform.h"

namespace plat::posix {

constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorHandleEof = 38;
constexpr DWORD kErrorFileExists = 80;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorNotLocked = 158;
constexpr DWORD kErrorAlreadyExists = 183;
constexpr DWORD kErrorMessageNotFound = 317;

// The Win32 error closest to an errno value.
DWORD errorFromErrno(int error);

}  // namespace plat::posix
