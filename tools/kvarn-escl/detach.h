// Running in the background: the program forks before it starts anything, the child becomes a
// session leader and tells the parent through a pipe whether it is up, and the parent exits
// with that result, so the shell sees a failed start.
#pragma once

#include <string>

namespace kvarn::escl {

// In the parent: waits for the child's word and exits. In the child: returns true.
bool detach(std::string& error);
// The child says it is up (or not, with `error`) and lets go of the terminal.
void reportStarted(bool ok, const std::string& error);

}  // namespace kvarn::escl
