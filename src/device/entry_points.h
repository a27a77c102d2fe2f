// The calls behind each variant of the device port: the system's for the plain port, and the
// process-wide entry-point tables filled from the device-filter library for the filter and stub
// ports. Both library variants come from the same file; they differ in the names taken from it.
#pragma once

#include "device/device_filter_api.h"

namespace kvarn {

enum class PortVariant { kPlain, kStub, kFilter };

// The functions that serve one variant. The stub variant has no GetOverlappedResult and no
// CancelIo: its transfers are complete when they return.
struct PortCalls {
    PFN_CreateFileA CreateFile = nullptr;
    PFN_CloseHandle CloseHandle = nullptr;
    PFN_DeviceIoControl DeviceIoControl = nullptr;
    PFN_GetOverlappedResult GetOverlappedResult = nullptr;
    PFN_CancelIo CancelIo = nullptr;
    PFN_ReadFile ReadFile = nullptr;
    PFN_WriteFile WriteFile = nullptr;
};

// The variant the registry asks for now (bUseStub before bUseDFil).
PortVariant CurrentPortVariant();

// "device filter", "stub" or "plain", for error lines.
const char* PortVariantName(PortVariant variant);

// The calls of a variant, or null unless its entry points were resolved from `module`. The
// plain calls are always there. The tables are process-wide; they are changed only by the port's
// open and close.
const PortCalls* LoadedPortCalls(PortVariant variant, HMODULE module);

// Clears the variant's table and takes its entry points from `module`. False when one is
// missing; the table then stays unresolved.
bool ResolveEntryPoints(PortVariant variant, HMODULE module);

// Forgets both tables (their module is being freed).
void ForgetEntryPoints();

}  // namespace kvarn
