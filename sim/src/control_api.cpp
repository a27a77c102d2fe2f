// The simulator's C control interface (kvarn/sim.h).
#include "kvarn/sim.h"
#include "platform/attributes.h"
#include "sim_device.h"

using kvarn::sim::SimDevice;

namespace {
SimDevice& device() {
    return SimDevice::instance();
}
}  // namespace

extern "C" {

KVARN_EXPORT void KvarnSim_Reset(void) {
    device().reset();
}

KVARN_EXPORT BOOL KvarnSim_SetOption(uint32_t option, uint32_t value) {
    return device().setOption(option, value);
}

KVARN_EXPORT uint32_t KvarnSim_GetOption(uint32_t option) {
    return device().option(option);
}

KVARN_EXPORT BOOL KvarnSim_SelectModel(const char* name) {
    return device().selectModel(name);
}

KVARN_EXPORT BOOL KvarnSim_AddFault(const KvarnSimFault* fault) {
    return device().addFault(fault);
}

KVARN_EXPORT void KvarnSim_ClearFaults(void) {
    device().clearFaults();
}

KVARN_EXPORT BOOL KvarnSim_PushEvent(const void* bytes, uint32_t size) {
    return device().pushEvent(bytes, size);
}

KVARN_EXPORT uint32_t KvarnSim_GetCommandCount(void) {
    return device().commandCount();
}

KVARN_EXPORT BOOL KvarnSim_GetCommand(uint32_t index, KvarnSimCommand* command) {
    return device().command(index, command);
}

KVARN_EXPORT uint32_t KvarnSim_GetCommandData(uint32_t index, void* buffer, uint32_t size) {
    return device().commandData(index, buffer, size);
}

KVARN_EXPORT void KvarnSim_ClearRecord(void) {
    device().clearRecord();
}

KVARN_EXPORT uint32_t KvarnSim_GetViolationCount(void) {
    return device().violationCount();
}

KVARN_EXPORT uint32_t KvarnSim_GetPendingCount(void) {
    return device().pendingCount();
}

KVARN_EXPORT BOOL KvarnSim_WaitForPending(uint32_t count, uint32_t milliseconds) {
    return device().waitForPending(count, milliseconds);
}

KVARN_EXPORT BOOL KvarnSim_SetReplyHook(KvarnSimReplyHook hook, void* context) {
    return device().setReplyHook(hook, context);
}

KVARN_EXPORT const KvarnSimApi* KvarnSim_GetApi(uint32_t version) {
    static const KvarnSimApi kApi = {
        KVARN_SIM_API_VERSION,    sizeof(KvarnSimApi),        KvarnSim_Reset,
        KvarnSim_SetOption,       KvarnSim_GetOption,         KvarnSim_SelectModel,
        KvarnSim_AddFault,        KvarnSim_ClearFaults,       KvarnSim_PushEvent,
        KvarnSim_GetCommandCount, KvarnSim_GetCommand,        KvarnSim_GetCommandData,
        KvarnSim_ClearRecord,     KvarnSim_GetViolationCount, KvarnSim_GetPendingCount,
        KvarnSim_WaitForPending};
    return version == KVARN_SIM_API_VERSION ? &kApi : nullptr;
}

}  // extern "C"
