// Faults for the built-in simulator written as text, the form the callers' test switches take:
//   check,OP,SKIP,KEY,CODE,QUAL  CHECK CONDITION on the command with opcode OP after SKIP of them
//                                passed, with that sense;
//   status,OP,SKIP,STATUS        that status byte instead;
// ';' between faults, numbers in hex. Any thread; the faults go to the simulator `api` names.
#pragma once

#include <string>

#include "kvarn/sim.h"

namespace kvarn::client {

// Adds every fault of `text`; false with `error` ("<source>: cannot inject "<fault>"") at the
// first one that cannot be read or injected.
bool addSimFaults(const KvarnSimApi& api, const std::string& text, const std::string& source,
                  std::string& error);

}  // namespace kvarn::client
