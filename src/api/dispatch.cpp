// The command dispatcher and the command sequence check.
#include <array>
#include <iterator>

#include "api/scan_device.h"
#include "diag/log.h"

namespace kvarn {

namespace {

constexpr DWORD kCommandLevel = 3;

// When the sequence check lets a command pass: never, in any state, in one state only, or from a
// state on.
enum class Gate { kNever, kAlways, kOnlyIn, kAtLeast };

// One row of the command table: the code, its sequence rule and the operation it runs.
struct CommandEntry {
    int16_t code;
    Gate gate;
    int32_t state;
    void (IScanDevice::*operation)();
};

constexpr CommandEntry kCommands[] = {
    {kInitializeSCANLIB, Gate::kOnlyIn, 0, &IScanDevice::fInitializeSCANLIB},
    {kDisposeSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fDisposeSCANLIB},
    {kDeviceAllSearchSCANLIB, Gate::kNever, 0, nullptr},
    {kDeviceSearchSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fDeviceSearchSCANLIB},
    {kGetParametersSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fGetParametersSCANLIB},
    {kReadControllSCANLIB, Gate::kNever, 0, nullptr},
    {kReadDataSCANLIB, Gate::kAtLeast, 4, &IScanDevice::fReadDataSCANLIB},
    {kScannerResetSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fScannerResetSCANLIB},
    {kGetScannerModeSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fGetScannerModeSCANLIB},
    {kSetScannerReflSCANLIB, Gate::kAtLeast, 2, &IScanDevice::fSetScannerReflSCANLIB},
    {kSetScannerADFSCANLIB, Gate::kAtLeast, 2, &IScanDevice::fSetScannerADFSCANLIB},
    {kScannerReadyADFSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fScannerReadyADFSCANLIB},
    {kSetToStartSCANLIB, Gate::kAtLeast, 2, &IScanDevice::fSetToStartSCANLIB},
    {kScannerReserveSCANLIB, Gate::kOnlyIn, 1, &IScanDevice::fScannerReserveSCANLIB},
    {kScannerReleaseSCANLIB, Gate::kAtLeast, 2, &IScanDevice::fScannerReleaseSCANLIB},
    {kScannerWarmingUpSCANLIB, Gate::kAtLeast, 2, &IScanDevice::fScannerWarmingUpSCANLIB},
    {kReserveUSBCompositeSCANLIB, Gate::kAlways, 0, &IScanDevice::fReserveUSBCompositeSCANLIB},
    {kReleaseUSBCompositeSCANLIB, Gate::kAlways, 0, &IScanDevice::fReleaseUSBCompositeSCANLIB},
    {kPrepareToStartSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fPrepareToStartSCANLIB},
    {kLoadSTIDDISCANLIB, Gate::kOnlyIn, 0, &IScanDevice::fLoadSTIDDISCANLIB},
    {kLockSTIDDISCANLIB, Gate::kOnlyIn, 0, &IScanDevice::fLockSTIDDISCANLIB},
    {kUnLockSTIDDISCANLIB, Gate::kAlways, 0, &IScanDevice::fUnLockSTIDDISCANLIB},
    {kUnLoadSTIDDISCANLIB, Gate::kAlways, 0, &IScanDevice::fUnLoadSTIDDISCANLIB},
    {kGetICCProfileSCANLIB, Gate::kAlways, 0, &IScanDevice::fGetICCProfileSCANLIB},
    {kTransferReadySCANLIB, Gate::kAtLeast, 3, &IScanDevice::fTransferReadySCANLIB},
    {kReserveNDeviceSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fReserveNDeviceSCANLIB},
    {kReleaseNDeviceSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fReleaseNDeviceSCANLIB},
    {kPollingNDeviceSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fPollingNDeviceSCANLIB},
    {kSetButtonNameSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fSetButtonNameSCANLIB},
    {kGetScanSetupSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fGetScanSetupSCANLIB},
    {kConfirmEventPortSCANLIB, Gate::kNever, 0, nullptr},
    {kShadingWaitSCANLIB, Gate::kAtLeast, 2, &IScanDevice::fShadingWaitSCANLIB},
    {kNewKvarnCommandSCANLIB, Gate::kAtLeast, 1, &IScanDevice::fNewKvarnCommandSCANLIB},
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

const CommandEntry* findCommand(int16_t code) {
    if (code < 0 || code > kHighestCode)
        return nullptr;
    const int8_t row = kRowOfCode[static_cast<size_t>(code)];
    return row < 0 ? nullptr : &kCommands[static_cast<size_t>(row)];
}

bool allowedIn(const CommandEntry* entry, int32_t state) {
    if (!entry)
        return false;
    switch (entry->gate) {
        case Gate::kAlways:
            return true;
        case Gate::kOnlyIn:
            return state == entry->state;
        case Gate::kAtLeast:
            return state >= entry->state;
        case Gate::kNever:
            return false;
    }
    return false;
}

}  // namespace

void CScanDevice::LowerTarskSCANLIB(int16_t command, SCANLIBParam* param) {
    auto& log = libraryLog();
    log.commandLine(kCommandLevel, "    LowerTarskSCANLIB() - ", command);
    if (!param)
        return;

    m_pParam = param;
    param->status = STATUS_GOOD;
    param->senseKey = 0;
    param->senseCode = 0;
    param->senseQualifier = 0;

    CheckKvarnSequence(command);
    if (param->status != STATUS_GOOD)
        return;

    if (command == kSetToStartSCANLIB)
        m_nSequence = 3;
    runCommand(command);
    updateSequenceState(command);

    const uint16_t status = param->status;
    log.statusLine(kCommandLevel, "    LowerTarskSCANLIB() --> ", status, param->senseKey,
                   param->senseCode, param->senseQualifier);
    // Written a second time on purpose: the log's format repeats the exit line of every result
    // other than good or busy (not-ready included), so that such results stand out. Keep both.
    if (status != STATUS_GOOD && status != STATUS_BUSY) {
        log.statusLine(kCommandLevel, "    LowerTarskSCANLIB() --> ", status, param->senseKey,
                       param->senseCode, param->senseQualifier);
    }
}

void CScanDevice::CheckKvarnSequence(int16_t command) {
    if (allowedIn(findCommand(command), m_nSequence))
        return;
    m_pParam->status = STATUS_INVALIDPARAM;
    libraryLog().statusLine(kCommandLevel,
                            "    ***** ERROR ***** CheckKvarnSequence() : ", m_pParam->status,
                            m_pParam->senseKey, m_pParam->senseCode, m_pParam->senseQualifier);
}

void CScanDevice::runCommand(int16_t command) {
    const CommandEntry* entry = findCommand(command);
    if (entry && entry->operation) {
        IScanDevice& device = *this;
        (device.*entry->operation)();
    }
}

void CScanDevice::updateSequenceState(int16_t command) {
    const bool good = m_pParam->status == STATUS_GOOD;
    switch (command) {
        case kInitializeSCANLIB:
            if (good)
                m_nSequence = 1;
            break;
        case kScannerReserveSCANLIB:
            if (good)
                m_nSequence = 2;
            break;
        case kTransferReadySCANLIB:
            if (good)
                m_nSequence = 4;
            break;
        case kDisposeSCANLIB:
            m_nSequence = 0;
            break;
        case kScannerReleaseSCANLIB:
            m_nSequence = 1;
            break;
        default:
            break;
    }
}

}  // namespace kvarn
