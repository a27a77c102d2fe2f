// The names the log prints for the scanner's opcodes.
#pragma once

#include <cstdint>

#include "protocol/commands.h"

namespace kvarn {

// The command's log name; "Unknown command" for an opcode outside the command set.
const char* opcodeName(uint8_t opcode);

}  // namespace kvarn
