// Opcodes of the scanner's command set and the names the log prints for them.
#pragma once

#include <cstdint>

namespace kvarn {

enum Opcode : uint8_t {
    kOpReserveUnit = 0x40,
    kOpInquiry = 0x41,
    kOpTestUnitReady = 0x42,
    kOpModeSense = 0x43,
    kOpModeSelect = 0x44,
    kOpSetWindow = 0x45,
    kOpGetWindow = 0x46,
    kOpSend = 0x47,
    kOpScan = 0x48,
    kOpRead = 0x49,
    kOpReleaseUnit = 0x4A,
    kOpRequestSense = 0x4B,
    kOpScannerInitialize = 0x4C,
    kOpStatusCheck = 0x4D,
    kOpReadImageSize = 0x4E,
    kOpDummy = 0x4F,
    kOpSimpleRead = 0x50,
    kOpRequestPrinterStatus = 0x51,
    kOpEnableScannerFunction = 0x52,
    kOpWakeup = 0x53,
    kOpButtonName = 0x60,
    kOpGetDestination = 0x65,
    kOpGetScanSetup = 0x66,
};

// The command's log name; "Unknown command" for an opcode outside the command set.
const char* OpcodeName(uint8_t opcode);

}  // namespace kvarn
