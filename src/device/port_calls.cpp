#include "device/port_calls.h"

#include "diag/log.h"

namespace kvarn {

namespace {

// The names a variant's entry points have in the library; the stub has none for the two calls
// of overlapped transfers.
struct EntryNames {
    const char* createFile = nullptr;
    const char* closeHandle = nullptr;
    const char* deviceIoControl = nullptr;
    const char* getOverlappedResult = nullptr;
    const char* cancelIo = nullptr;
    const char* readFile = nullptr;
    const char* writeFile = nullptr;
};

constexpr EntryNames kFilterNames = {.createFile = "DFilCreateFile",
                                     .closeHandle = "DFilCloseHandle",
                                     .deviceIoControl = "DFilDeviceIoControl",
                                     .getOverlappedResult = "DFilGetOverlappedResult",
                                     .cancelIo = "DFilCancelIo",
                                     .readFile = "DFilReadFile",
                                     .writeFile = "DFilWriteFile"};
constexpr EntryNames kStubNames = {.createFile = "stubCreateFile",
                                   .closeHandle = "stubCloseHandle",
                                   .deviceIoControl = "stubDeviceIoControl",
                                   .readFile = "stubReadFile",
                                   .writeFile = "stubWriteFile"};

// GetProcAddress gives a generic function pointer; the entry point's own type is known here. A
// call the variant does not have stays null.
template <class Function>
bool take(HMODULE module, const char* name, Function& function) {
    if (!name)
        return true;
    FARPROC address = plat::GetProcAddress(module, name);
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    return address != nullptr;
}

bool resolve(HMODULE module, const EntryNames& names, PortCalls& calls) {
    bool all = take(module, names.createFile, calls.createFile);
    all &= take(module, names.closeHandle, calls.closeHandle);
    all &= take(module, names.deviceIoControl, calls.deviceIoControl);
    all &= take(module, names.getOverlappedResult, calls.getOverlappedResult);
    all &= take(module, names.cancelIo, calls.cancelIo);
    all &= take(module, names.readFile, calls.readFile);
    all &= take(module, names.writeFile, calls.writeFile);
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
        resolve(module, variant == PortVariant::kStub ? kStubNames : kFilterNames, calls);
    if (!all)
        return std::nullopt;
    return calls;
}

}  // namespace kvarn
