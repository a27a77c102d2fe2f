#include "device/entry_points.h"

#include "diag/log.h"

namespace kvarn {

namespace {

// GetProcAddress gives a generic function pointer; the entry point's own type is known here.
template <class Function>
bool take(HMODULE module, const char* name, Function& function) {
    FARPROC address = plat::GetProcAddress(module, name);
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    return address != nullptr;
}

bool resolveFilter(HMODULE module, PortCalls& calls) {
    bool all = take(module, "DFilCreateFile", calls.CreateFile);
    all &= take(module, "DFilCloseHandle", calls.CloseHandle);
    all &= take(module, "DFilDeviceIoControl", calls.DeviceIoControl);
    all &= take(module, "DFilGetOverlappedResult", calls.GetOverlappedResult);
    all &= take(module, "DFilCancelIo", calls.CancelIo);
    all &= take(module, "DFilReadFile", calls.ReadFile);
    all &= take(module, "DFilWriteFile", calls.WriteFile);
    return all;
}

bool resolveStub(HMODULE module, PortCalls& calls) {
    bool all = take(module, "stubReadFile", calls.ReadFile);
    all &= take(module, "stubWriteFile", calls.WriteFile);
    all &= take(module, "stubDeviceIoControl", calls.DeviceIoControl);
    all &= take(module, "stubCreateFile", calls.CreateFile);
    all &= take(module, "stubCloseHandle", calls.CloseHandle);
    return all;
}

PortCalls makePlainCalls() {
    PortCalls calls;
    calls.CreateFile = &plat::CreateFileA;
    calls.CloseHandle = &plat::CloseHandle;
    calls.DeviceIoControl = &plat::DeviceIoControl;
    calls.GetOverlappedResult = &plat::GetOverlappedResult;
    calls.CancelIo = &plat::CancelIo;
    calls.ReadFile = &plat::ReadFile;
    calls.WriteFile = &plat::WriteFile;
    return calls;
}

}  // namespace

PortVariant CurrentPortVariant() {
    const CKvarnLog& log = KvarnLog();
    if (log.useStub())
        return PortVariant::kStub;
    if (log.useDFil())
        return PortVariant::kFilter;
    return PortVariant::kPlain;
}

const char* PortVariantName(PortVariant variant) {
    switch (variant) {
        case PortVariant::kStub:
            return "stub";
        case PortVariant::kFilter:
            return "device filter";
        case PortVariant::kPlain:
            break;
    }
    return "plain";
}

const PortCalls& PlainPortCalls() {
    static const PortCalls plain = makePlainCalls();
    return plain;
}

std::optional<PortCalls> ResolveEntryPoints(PortVariant variant, HMODULE module) {
    if (variant == PortVariant::kPlain || !module)
        return std::nullopt;
    PortCalls calls;
    const bool all =
        variant == PortVariant::kStub ? resolveStub(module, calls) : resolveFilter(module, calls);
    if (!all)
        return std::nullopt;
    return calls;
}

}  // namespace kvarn
