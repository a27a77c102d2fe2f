// Switches for tests that run the tool on the built-in simulator, read from the environment:
//   KVARN_SCAN_SIM_FAULT   faults to inject, ';' between them, hex numbers:
//                          check,OP,SKIP,KEY,CODE,QUAL  CHECK CONDITION on the command with
//                                                       opcode OP after SKIP of them passed,
//                                                       with that sense;
//                          status,OP,SKIP,STATUS        that status byte instead.
//   KVARN_SCAN_SIM_RECORD  a file that gets, when the session ends, the opcodes the simulator
//                          received, one hex number a line.
// Neither is meant for users; a real device (--device) ignores them.
#pragma once

#include <string>

#include "kvarn/client/simulator.h"

namespace kvarn::scan_tool {

// Adds the faults KVARN_SCAN_SIM_FAULT asks for, once a run; false with `error` when it cannot be
// read.
bool applySimFaults(const kvarn::client::Simulator& sim, std::string& error);

// Writes the command record to KVARN_SCAN_SIM_RECORD, when it is set.
void writeSimRecord(const kvarn::client::Simulator& sim);

}  // namespace kvarn::scan_tool
