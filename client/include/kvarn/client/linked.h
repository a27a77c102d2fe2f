// The exports of a scan library and a simulator that the caller links (include only in a target
// that links KvarnScan, and KvarDFIL for the simulator's).
#pragma once

#include "kvarn/client/library.h"
#include "kvarn/client/simulator.h"
#include "kvarn/sim_model.h"

namespace kvarn::client {

inline LibraryCalls linkedLibraryCalls() {
    return {&::TarskSCANLIB, &::openDevice, &::closeDevice, &::waitOnDevice};
}

inline SimulatorCalls linkedSimulatorCalls() {
    return {&::KvarnSim_GetApi,         &::KvarnSim_GetProfileCount, &::KvarnSim_GetProfileInfo,
            &::KvarnSim_GetDeviceState, &::KvarnSim_SetFeederPages,  &::KvarnSim_GetButtonName};
}

}  // namespace kvarn::client
