// A switch for tests that run the server on the built-in simulator, read from the environment:
//   KVARN_ESCL_SIM_FAULT  faults to inject, ';' between them, hex numbers:
//                         check,OP,SKIP,KEY,CODE,QUAL  CHECK CONDITION on the command with
//                                                      opcode OP after SKIP of them passed,
//                                                      with that sense;
//                         status,OP,SKIP,STATUS        that status byte instead.
// Not meant for users; a real device (--device) ignores it.
#pragma once

#include <string>

#include "kvarn/sim.h"

namespace kvarn::escl {

// Adds the faults the variable asks for; false with `error` when it cannot be read.
bool applySimFaults(const KvarnSimApi& api, std::string& error);

}  // namespace kvarn::escl
