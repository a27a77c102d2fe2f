// The request to stop: SIGINT and SIGTERM on POSIX (taken by sigwait alone: blocked for every
// thread from construction on), Ctrl-C, Ctrl-Break and the console closing on Windows.
#pragma once

#include <string>

namespace kvarn::escl {

class StopSignal {
  public:
    // Before any thread starts, so that every thread inherits the blocked signals.
    StopSignal();
    // Blocks until a stop is asked for; answers what asked ("SIGTERM").
    std::string wait();
};

}  // namespace kvarn::escl
