// The command dispatcher and the command sequence check.
#include "api/scan_device.h"
#include "diag/log.h"

namespace {

constexpr DWORD kCommandLevel = 3;

// The lowest sequence state in which a command may run, or a state it needs exactly.
enum class Gate { Never, Always, OnlyIn, AtLeast };
struct SequenceRule {
    Gate gate;
    int32_t state;
};

SequenceRule sequenceRule(int16_t command) {
    switch (command) {
        case kInitializeSCANLIB:
        case kLoadSTIDDISCANLIB:
        case kLockSTIDDISCANLIB:
            return {Gate::OnlyIn, 0};
        case kScannerReserveSCANLIB:
            return {Gate::OnlyIn, 1};
        case kDisposeSCANLIB:
        case kDeviceSearchSCANLIB:
        case kGetParametersSCANLIB:
        case kScannerResetSCANLIB:
        case kGetScannerModeSCANLIB:
        case kScannerReadyADFSCANLIB:
        case kPrepareToStartSCANLIB:
        case kReserveNDeviceSCANLIB:
        case kReleaseNDeviceSCANLIB:
        case kPollingNDeviceSCANLIB:
        case kSetButtonNameSCANLIB:
        case kGetScanSetupSCANLIB:
        case kNewKvarnCommandSCANLIB:
            return {Gate::AtLeast, 1};
        case kSetScannerReflSCANLIB:
        case kSetScannerADFSCANLIB:
        case kSetToStartSCANLIB:
        case kScannerReleaseSCANLIB:
        case kScannerWarmingUpSCANLIB:
        case kShadingWaitSCANLIB:
            return {Gate::AtLeast, 2};
        case kTransferReadySCANLIB:
            return {Gate::AtLeast, 3};
        case kReadDataSCANLIB:
            return {Gate::AtLeast, 4};
        case kReserveUSBCompositeSCANLIB:
        case kReleaseUSBCompositeSCANLIB:
        case kUnLockSTIDDISCANLIB:
        case kUnLoadSTIDDISCANLIB:
        case kGetICCProfileSCANLIB:
            return {Gate::Always, 0};
        default:
            return {Gate::Never, 0};
    }
}

bool allowedIn(SequenceRule rule, int32_t state) {
    switch (rule.gate) {
        case Gate::Always:
            return true;
        case Gate::OnlyIn:
            return state == rule.state;
        case Gate::AtLeast:
            return state >= rule.state;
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
    if (allowedIn(sequenceRule(command), m_nSequence))
        return;
    m_pParam->status = STATUS_INVALIDPARAM;
    kvarn::KvarnLog().statusLine(kCommandLevel,
                                 "    ***** ERROR ***** CheckKvarnSequence() : ", m_pParam->status,
                                 m_pParam->senseKey, m_pParam->senseCode, m_pParam->senseQualifier);
}

void CScanDevice::RunCommand(int16_t command) {
    IScanDevice& device = *this;
    switch (command) {
        case kInitializeSCANLIB:
            device.fInitializeSCANLIB();
            break;
        case kDisposeSCANLIB:
            device.fDisposeSCANLIB();
            break;
        case kDeviceSearchSCANLIB:
            device.fDeviceSearchSCANLIB();
            break;
        case kGetParametersSCANLIB:
            device.fGetParametersSCANLIB();
            break;
        case kReadDataSCANLIB:
            device.fReadDataSCANLIB();
            break;
        case kScannerResetSCANLIB:
            device.fScannerResetSCANLIB();
            break;
        case kGetScannerModeSCANLIB:
            device.fGetScannerModeSCANLIB();
            break;
        case kSetScannerReflSCANLIB:
            device.fSetScannerReflSCANLIB();
            break;
        case kSetScannerADFSCANLIB:
            device.fSetScannerADFSCANLIB();
            break;
        case kScannerReadyADFSCANLIB:
            device.fScannerReadyADFSCANLIB();
            break;
        case kSetToStartSCANLIB:
            device.fSetToStartSCANLIB();
            break;
        case kScannerReserveSCANLIB:
            device.fScannerReserveSCANLIB();
            break;
        case kScannerReleaseSCANLIB:
            device.fScannerReleaseSCANLIB();
            break;
        case kScannerWarmingUpSCANLIB:
            device.fScannerWarmingUpSCANLIB();
            break;
        case kReserveUSBCompositeSCANLIB:
            device.fReserveUSBCompositeSCANLIB();
            break;
        case kReleaseUSBCompositeSCANLIB:
            device.fReleaseUSBCompositeSCANLIB();
            break;
        case kPrepareToStartSCANLIB:
            device.fPrepareToStartSCANLIB();
            break;
        case kLoadSTIDDISCANLIB:
            device.fLoadSTIDDISCANLIB();
            break;
        case kLockSTIDDISCANLIB:
            device.fLockSTIDDISCANLIB();
            break;
        case kUnLockSTIDDISCANLIB:
            device.fUnLockSTIDDISCANLIB();
            break;
        case kUnLoadSTIDDISCANLIB:
            device.fUnLoadSTIDDISCANLIB();
            break;
        case kGetICCProfileSCANLIB:
            device.fGetICCProfileSCANLIB();
            break;
        case kTransferReadySCANLIB:
            device.fTransferReadySCANLIB();
            break;
        case kReserveNDeviceSCANLIB:
            device.fReserveNDeviceSCANLIB();
            break;
        case kReleaseNDeviceSCANLIB:
            device.fReleaseNDeviceSCANLIB();
            break;
        case kPollingNDeviceSCANLIB:
            device.fPollingNDeviceSCANLIB();
            break;
        case kSetButtonNameSCANLIB:
            device.fSetButtonNameSCANLIB();
            break;
        case kGetScanSetupSCANLIB:
            device.fGetScanSetupSCANLIB();
            break;
        case kShadingWaitSCANLIB:
            device.fShadingWaitSCANLIB();
            break;
        case kNewKvarnCommandSCANLIB:
            device.fNewKvarnCommandSCANLIB();
            break;
        default:
            break;  // refused by the sequence check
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
