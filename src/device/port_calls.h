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
    protocol::PFN_CreateFileA createFile = nullptr;
    protocol::PFN_CloseHandle closeHandle = nullptr;
    protocol::PFN_DeviceIoControl deviceIoControl = nullptr;
    protocol::PFN_GetOverlappedResult getOverlappedResult = nullptr;
    protocol::PFN_CancelIo cancelIo = nullptr;
    protocol::PFN_ReadFile readFile = nullptr;
    protocol::PFN_WriteFile writeFile = nullptr;
};

// The variant the registry asks for now (bUseStub before bUseDFil).
PortVariant currentPortVariant();

// "device filter", "stub" or "plain", for error lines.
const char* portVariantName(PortVariant variant);

// The system's calls, for the plain port. Live for the whole process.
const PortCalls& plainPortCalls();

// The entry points of the stub or filter variant, taken from `module`; none when one is missing.
std::optional<PortCalls> resolveEntryPoints(PortVariant variant, HMODULE module);

}  // namespace kvarn
