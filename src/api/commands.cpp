#include "api/commands.h"

#include <array>
#include <iterator>

namespace kvarn {

namespace {

using D = IScanDevice;

// code, log name, sequence rule (gate and state), operation, the state it leaves
constexpr CommandEntry kCommands[] = {
    {kInitializeSCANLIB, "kInitializeSCANLIB", Gate::kOnlyIn, 0, &D::fInitializeSCANLIB,
     Then::kOnGood, 1},
    {kDisposeSCANLIB, "kDisposeSCANLIB", Gate::kAtLeast, 1, &D::fDisposeSCANLIB, Then::kAlways, 0},
    {kDeviceAllSearchSCANLIB, "[OLD] kDeviceAllSearchSCANLIB", Gate::kNever, 0, nullptr,
     Then::kStay, 0},
    {kDeviceSearchSCANLIB, "kDeviceSearchSCANLIB", Gate::kAtLeast, 1, &D::fDeviceSearchSCANLIB,
     Then::kStay, 0},
    {kGetParametersSCANLIB, "kGetParametersSCANLIB", Gate::kAtLeast, 1, &D::fGetParametersSCANLIB,
     Then::kStay, 0},
    {kReadControllSCANLIB, "[OLD] kReadControllSCANLIB", Gate::kNever, 0, nullptr, Then::kStay, 0},
    {kReadDataSCANLIB, "kReadDataSCANLIB", Gate::kAtLeast, 4, &D::fReadDataSCANLIB, Then::kStay, 0},
    {kScannerResetSCANLIB, "kScannerResetSCANLIB", Gate::kAtLeast, 1, &D::fScannerResetSCANLIB,
     Then::kStay, 0},
    {kGetScannerModeSCANLIB, "kGetScannerModeSCANLIB", Gate::kAtLeast, 1,
     &D::fGetScannerModeSCANLIB, Then::kStay, 0},
    {kSetScannerReflSCANLIB, "kSetScannerReflSCANLIB", Gate::kAtLeast, 2,
     &D::fSetScannerReflSCANLIB, Then::kStay, 0},
    {kSetScannerADFSCANLIB, "kSetScannerADFSCANLIB", Gate::kAtLeast, 2, &D::fSetScannerADFSCANLIB,
     Then::kStay, 0},
    {kScannerReadyADFSCANLIB, "kScannerReadyADFSCANLIB", Gate::kAtLeast, 1,
     &D::fScannerReadyADFSCANLIB, Then::kStay, 0},
    {kSetToStartSCANLIB, "kSetToStartSCANLIB", Gate::kAtLeast, 2, &D::fSetToStartSCANLIB,
     Then::kBefore, 3},
    {kScannerReserveSCANLIB, "kScannerReserveSCANLIB", Gate::kOnlyIn, 1, &D::fScannerReserveSCANLIB,
     Then::kOnGood, 2},
    {kScannerReleaseSCANLIB, "kScannerReleaseSCANLIB", Gate::kAtLeast, 2,
     &D::fScannerReleaseSCANLIB, Then::kAlways, 1},
    {kScannerWarmingUpSCANLIB, "kScannerWarmingUpSCANLIB", Gate::kAtLeast, 2,
     &D::fScannerWarmingUpSCANLIB, Then::kStay, 0},
    {kReserveUSBCompositeSCANLIB, "kReserveUSBCompositeSCANLIB", Gate::kAlways, 0,
     &D::fReserveUSBCompositeSCANLIB, Then::kStay, 0},
    {kReleaseUSBCompositeSCANLIB, "kReleaseUSBCompositeSCANLIB", Gate::kAlways, 0,
     &D::fReleaseUSBCompositeSCANLIB, Then::kStay, 0},
    {kPrepareToStartSCANLIB, "kPrepareToStartSCANLIB", Gate::kAtLeast, 1,
     &D::fPrepareToStartSCANLIB, Then::kStay, 0},
    {kLoadSTIDDISCANLIB, "kLoadSTIDDISCANLIB", Gate::kOnlyIn, 0, &D::fLoadSTIDDISCANLIB,
     Then::kStay, 0},
    {kLockSTIDDISCANLIB, "kLockSTIDDISCANLIB", Gate::kOnlyIn, 0, &D::fLockSTIDDISCANLIB,
     Then::kStay, 0},
    {kUnLockSTIDDISCANLIB, "kUnLockSTIDDISCANLIB", Gate::kAlways, 0, &D::fUnLockSTIDDISCANLIB,
     Then::kStay, 0},
    {kUnLoadSTIDDISCANLIB, "kUnLoadSTIDDISCANLIB", Gate::kAlways, 0, &D::fUnLoadSTIDDISCANLIB,
     Then::kStay, 0},
    {kGetICCProfileSCANLIB, "kGetICCProfileSCANLIB", Gate::kAlways, 0, &D::fGetICCProfileSCANLIB,
     Then::kStay, 0},
    {kTransferReadySCANLIB, "kTransferReadySCANLIB", Gate::kAtLeast, 3, &D::fTransferReadySCANLIB,
     Then::kOnGood, 4},
    {kReserveNDeviceSCANLIB, "kReserveNDeviceSCANLIB", Gate::kAtLeast, 1,
     &D::fReserveNDeviceSCANLIB, Then::kStay, 0},
    {kReleaseNDeviceSCANLIB, "kReleaseNDeviceSCANLIB", Gate::kAtLeast, 1,
     &D::fReleaseNDeviceSCANLIB, Then::kStay, 0},
    {kPollingNDeviceSCANLIB, "kPollingNDeviceSCANLIB", Gate::kAtLeast, 1,
     &D::fPollingNDeviceSCANLIB, Then::kStay, 0},
    {kSetButtonNameSCANLIB, "kSetButtonNameSCANLIB", Gate::kAtLeast, 1, &D::fSetButtonNameSCANLIB,
     Then::kStay, 0},
    {kGetScanSetupSCANLIB, "kGetScanSetupSCANLIB", Gate::kAtLeast, 1, &D::fGetScanSetupSCANLIB,
     Then::kStay, 0},
    {kConfirmEventPortSCANLIB, "kConfirmEventPortSCANLIB", Gate::kNever, 0, nullptr, Then::kStay,
     0},
    {kShadingWaitSCANLIB, "kShadingWaitSCANLIB", Gate::kAtLeast, 2, &D::fShadingWaitSCANLIB,
     Then::kStay, 0},
    {kNewKvarnCommandSCANLIB, "kNewKvarnCommandSCANLIB", Gate::kAtLeast, 1,
     &D::fNewKvarnCommandSCANLIB, Then::kStay, 0},
};

// Row of each code from 0 to the highest, -1 where a code has none.
constexpr int16_t kHighestCode = kNewKvarnCommandSCANLIB;
constexpr auto kRowOfCode = [] {
    std::array<int8_t, kHighestCode + 1> rows{};
    rows.fill(-1);
    for (size_t i = 0; i < std::size(kCommands); ++i)
        rows[static_cast<size_t>(kCommands[i].code)] = static_cast<int8_t>(i);
    return rows;
}();

}  // namespace

const CommandEntry* findCommand(int16_t code) {
    if (code < 0 || code > kHighestCode)
        return nullptr;
    const int8_t row = kRowOfCode[static_cast<size_t>(code)];
    return row < 0 ? nullptr : &kCommands[static_cast<size_t>(row)];
}

std::string commandName(int16_t code) {
    if (const CommandEntry* entry = findCommand(code))
        return entry->name;
    return "Not Supported Command : " + std::to_string(code);
}

}  // namespace kvarn
