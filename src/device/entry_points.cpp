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
    bool all = take(module, "DFilCreateFile", calls.createFile);
    all &= take(module, "DFilCloseHandle", calls.closeHandle);
    all &= take(module, "DFilDeviceIoControl", calls.deviceIoControl);
    all &= take(module, "DFilGetOverlappedResult", calls.getOverlappedResult);
    all &= take(module, "DFilCancelIo", calls.cancelIo);
    all &= take(module, "DFilReadFile", calls.readFile);
    all &= take(module, "DFilWriteFile", calls.writeFile);
    return all;
}

bool resolveStub(HMODULE module, PortCalls& calls) {
    bool all = take(module, "stubReadFile", calls.readFile);
    all &= take(module, "stubWriteFile", calls.writeFile);
    all &= take(module, "stubDeviceIoControl", calls.deviceIoControl);
    all &= take(module, "stubCreateFile", calls.createFile);
    all &= take(module, "stubCloseHandle", calls.closeHandle);
    return all;
}

PortCalls makePlainCalls() {
    PortCalls calls;
    calls.createFile = &plat::CreateFileA;
    calls.closeHandle = &plat::CloseHandle;
    calls.deviceIoControl = &plat::DeviceIoControl;
    calls.getOverlappedResult = &plat::GetOverlappedResult;
    calls.cancelIo = &plat::CancelIo;
    calls.readFile = &plat::ReadFile;
    calls.writeFile = &plat::WriteFile;
    return calls;
}

}  // namespace

PortVariant currentPortVariant() {
    const CKvarnLog& log = libraryLog();
    if (log.useStub())
        return PortVariant::kStub;
    if (log.useDFil())
        return PortVariant::kFilter;
    return PortVariant::kPlain;
}

const char* portVariantName(PortVariant variant) {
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

const PortCalls& plainPortCalls() {
    static const PortCalls kPlain = makePlainCalls();
    return kPlain;
}

std::optional<PortCalls> resolveEntryPoints(PortVariant variant, HMODULE module) {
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
