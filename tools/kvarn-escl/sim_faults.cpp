#include "sim_faults.h"

#include <cstdlib>

#include "kvarn/client/sim_faults.h"

namespace kvarn::escl {

namespace {

constexpr const char* kFaultVariable = "KVARN_ESCL_SIM_FAULT";

}  // namespace

bool applySimFaults(const KvarnSimApi& api, std::string& error) {
    const char* value = std::getenv(kFaultVariable);
    if (!value || !*value)
        return true;
    return client::addSimFaults(api, value, kFaultVariable, error);
}

}  // namespace kvarn::escl
