#include "sim_test_switches.h"

#include <cstdio>
#include <cstdlib>

#include "kvarn/client/sim_faults.h"

namespace kvarn::scan_tool {

namespace {

constexpr const char* kFaultVariable = "KVARN_SCAN_SIM_FAULT";
constexpr const char* kRecordVariable = "KVARN_SCAN_SIM_RECORD";

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

bool applySimFaults(const kvarn::client::Simulator& sim, std::string& error) {
    static bool applied = false;  // once a run, however many sessions it opens
    const char* value = variable(kFaultVariable);
    if (!value || applied)
        return true;
    applied = true;
    return client::addSimFaults(sim.control(), value, kFaultVariable, error);
}

void writeSimRecord(const kvarn::client::Simulator& sim) {
    const char* path = variable(kRecordVariable);
    const KvarnSimApi* api = &sim.control();
    if (!path)
        return;
    std::FILE* file = std::fopen(path, "w");
    if (!file)
        return;
    const uint32_t count = api->GetCommandCount();
    for (uint32_t i = 0; i < count; ++i) {
        KvarnSimCommand command{};
        if (api->GetCommand(i, &command))
            std::fprintf(file, "%02X\n", static_cast<unsigned>(command.opcode));
    }
    std::fclose(file);
}

}  // namespace kvarn::scan_tool
