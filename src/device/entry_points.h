// The calls behind each variant of the device port: the system's for the plain port, and the
// entry points of the device-filter library for the filter and stub ports. Both library variants
// come from the same file; they differ in the names taken from it.
#pragma once

#include <optional>

#include "protocol/entry_points.h"

namespace kvarn {

enum class PortVariant { kPlain, kStub, kFilter };

// The functions that serve one variant. The stub variant has no GetOverlappedResult and no
// CancelIo: its transfers are complete when they return.
struct PortCalls {
    protocol::PFN_CreateFileA CreateFile = nullptr;
    protocol::PFN_CloseHandle CloseHandle = nullptr;
    protocol::PFN_DeviceIoControl DeviceIoControl = nullptr;
    protocol::PFN_GetOverlappedResult GetOverlappedResult = nullptr;
    protocol::PFN_CancelIo CancelIo = nullptr;
    protocol::PFN_ReadFile ReadFile = nullptr;
    protocol::PFN_WriteFile WriteFile = nullptr;
};

// The variant the registry asks for now (bUseStub before bUseDFil).
PortVariant CurrentPortVariant();

// "device filter", "stub" or "plain", for error lines.
const char* PortVariantName(PortVariant variant);

// The system's calls, for the plain port. Live for the whole process.
const PortCalls& PlainPortCalls();

// The entry points of the stub or filter variant, taken from `module`; none when one is missing.
std::optional<PortCalls> ResolveEntryPoints(PortVariant variant, HMODULE module);

}  // namespace kvarn
