// The command table: one row per command code, read by the dispatcher (the sequence check, the
// operation, the state the command leaves) and by the log (the command's name).
#pragma once

#include <cstdint>
#include <string>

#include "api/scan_device_interface.h"

namespace kvarn {

// When the sequence check lets a command pass: never, in any state, in one state only, or from a
// state on.
enum class Gate { kNever, kAlways, kOnlyIn, kAtLeast };

// The sequence state a command leaves: unchanged, `next` after a good status, `next` whatever
// its result, or `next` set before its operation runs.
enum class Then { kStay, kOnGood, kAlways, kBefore };

struct CommandEntry {
    int16_t code;
    const char* name;  // as the log prints it
    Gate gate;
    int32_t state;
    void (IScanDevice::*operation)();  // null for a command that never passes
    Then then;
    int32_t next;
};

// The row of `code`, or nullptr for a code without one. The table is static: rows live as long
// as the program, and any thread may read them.
const CommandEntry* findCommand(int16_t code);

// The command's name; "Not Supported Command : <code>" for a code without one.
std::string commandName(int16_t code);

}  // namespace kvarn
