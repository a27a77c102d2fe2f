// The command dispatcher and the command sequence check.
#include <array>
#include <iterator>

#include "api/scan_device.h"
#include "diag/log.h"

namespace {

constexpr DWORD kCommandLevel = 3;

// When the sequence check lets a command pass: never, in any state, in one state only, or from a
// state on.
enum class Gate { Never, Always, OnlyIn, AtLeast };

// One row of the command table: the code, its sequence rule and the operation it runs.
struct CommandEntry {
    int16_t code;
    Gate gate;
    int32_t state;
    void (IScanDevice::*operation)();
};

constexpr CommandEntry kCommands[] = {
    {kInitializeSCANLIB, Gate::OnlyIn, 0, &IScanDevice::fInitializeSCANLIB},
    {kDisposeSCANLIB, Gate::AtLeast, 1, &IScanDevice::fDisposeSCANLIB},
    {kDeviceAllSearchSCANLIB, Gate::Never, 0, nullptr},
    {kDeviceSearchSCANLIB, Gate::AtLeast, 1, &IScanDevice::fDeviceSearchSCANLIB},
    {kGetParametersSCANLIB, Gate::AtLeast, 1, &IScanDevice::fGetParametersSCANLIB},
    {kReadControllSCANLIB, Gate::Never, 0, nullptr},
    {kReadDataSCANLIB, Gate::AtLeast, 4, &IScanDevice::fReadDataSCANLIB},
    {kScannerResetSCANLIB, Gate::AtLeast, 1, &IScanDevice::fScannerResetSCANLIB},
    {kGetScannerModeSCANLIB, Gate::AtLeast, 1, &IScanDevice::fGetScannerModeSCANLIB},
    {kSetScannerReflSCANLIB, Gate::AtLeast, 2, &IScanDevice::fSetScannerReflSCANLIB},
    {kSetScannerADFSCANLIB, Gate::AtLeast, 2, &IScanDevice::fSetScannerADFSCANLIB},
    {kScannerReadyADFSCANLIB, Gate::AtLeast, 1, &IScanDevice::fScannerReadyADFSCANLIB},
    {kSetToStartSCANLIB, Gate::AtLeast, 2, &IScanDevice::fSetToStartSCANLIB},
    {kScannerReserveSCANLIB, Gate::OnlyIn, 1, &IScanDevice::fScannerReserveSCANLIB},
    {kScannerReleaseSCANLIB, Gate::AtLeast, 2, &IScanDevice::fScannerReleaseSCANLIB},
    {kScannerWarmingUpSCANLIB, Gate::AtLeast, 2, &IScanDevice::fScannerWarmingUpSCANLIB},
    {kReserveUSBCompositeSCANLIB, Gate::Always, 0, &IScanDevice::fReserveUSBCompositeSCANLIB},
    {kReleaseUSBCompositeSCANLIB, Gate::Always, 0, &IScanDevice::fReleaseUSBCompositeSCANLIB},
    {kPrepareToStartSCANLIB, Gate::AtLeast, 1, &IScanDevice::fPrepareToStartSCANLIB},
    {kLoadSTIDDISCANLIB, Gate::OnlyIn, 0, &IScanDevice::fLoadSTIDDISCANLIB},
    {kLockSTIDDISCANLIB, Gate::OnlyIn, 0, &IScanDevice::fLockSTIDDISCANLIB},
    {kUnLockSTIDDISCANLIB, Gate::Always, 0, &IScanDevice::fUnLockSTIDDISCANLIB},
    {kUnLoadSTIDDISCANLIB, Gate::Always, 0, &IScanDevice::fUnLoadSTIDDISCANLIB},
    {kGetICCProfileSCANLIB, Gate::Always, 0, &IScanDevice::fGetICCProfileSCANLIB},
    {kTransferReadySCANLIB, Gate::AtLeast, 3, &IScanDevice::fTransferReadySCANLIB},
    {kReserveNDeviceSCANLIB, Gate::AtLeast, 1, &IScanDevice::fReserveNDeviceSCANLIB},
    {kReleaseNDeviceSCANLIB, Gate::AtLeast, 1, &IScanDevice::fReleaseNDeviceSCANLIB},
    {kPollingNDeviceSCANLIB, Gate::AtLeast, 1, &IScanDevice::fPollingNDeviceSCANLIB},
    {kSetButtonNameSCANLIB, Gate::AtLeast, 1, &IScanDevice::fSetButtonNameSCANLIB},
    {kGetScanSetupSCANLIB, Gate::AtLeast, 1, &IScanDevice::fGetScanSetupSCANLIB},
    {kConfirmEventPortSCANLIB, Gate::Never, 0, nullptr},
    {kShadingWaitSCANLIB, Gate::AtLeast, 2, &IScanDevice::fShadingWaitSCANLIB},
    {kNewKvarnCommandSCANLIB, Gate::AtLeast, 1, &IScanDevice::fNewKvarnCommandSCANLIB},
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
        case Gate::Always:
            return true;
        case Gate::OnlyIn:
            return state == entry->state;
        case Gate::AtLeast:
            return state >= entry->state;
        case Gate::Never:
            return false;
    }
    return false;
}

}  // namespace

void CScanDevice::LowerTarskSCANLIB(int16_t command, SCANLIBParam* param) {
    auto& log = kvarn::KvarnLog();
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
    RunCommand(command);
    UpdateSequenceState(command);

    const uint16_t status = param->status;
    log.statusLine(kCommandLevel, "    LowerTarskSCANLIB() --> ", status, param->senseKey,
                   param->senseCode, param->senseQualifier);
    if (status != STATUS_GOOD && status != STATUS_BUSY) {
        log.statusLine(kCommandLevel, "    LowerTarskSCANLIB() --> ", status, param->senseKey,
                       param->senseCode, param->senseQualifier);
    }
}

void CScanDevice::CheckKvarnSequence(int16_t command) {
    if (allowedIn(findCommand(command), m_nSequence))
        return;
    m_pParam->status = STATUS_INVALIDPARAM;
    kvarn::KvarnLog().statusLine(kCommandLevel,
                                 "    ***** ERROR ***** CheckKvarnSequence() : ", m_pParam->status,
                                 m_pParam->senseKey, m_pParam->senseCode, m_pParam->senseQualifier);
}

void CScanDevice::RunCommand(int16_t command) {
    const CommandEntry* entry = findCommand(command);
    if (entry && entry->operation) {
        IScanDevice& device = *this;
        (device.*entry->operation)();
    }
}

void CScanDevice::UpdateSequenceState(int16_t command) {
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
