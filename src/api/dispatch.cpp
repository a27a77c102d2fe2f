// The command dispatcher and the command sequence check.
#include "api/commands.h"
#include "api/scan_device.h"
#include "diag/log.h"

namespace kvarn {

namespace {

constexpr DWORD kCommandLevel = 3;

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
    if (log.passes(kCommandLevel))
        log.line(kCommandLevel, "    LowerTarskSCANLIB() - %s", commandName(command).c_str());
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

    if (const CommandEntry* entry = findCommand(command); entry->then == Then::kBefore)
        m_nSequence = entry->next;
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
    const CommandEntry* entry = findCommand(command);
    if (!entry)
        return;
    const bool good = m_pParam->status == STATUS_GOOD;
    if (entry->then == Then::kAlways || (entry->then == Then::kOnGood && good))
        m_nSequence = entry->next;
}

}  // namespace kvarn
