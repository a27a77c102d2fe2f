/*
 * Maps an opcode byte to the text that log lines show for it, through one switch over the protocol
 * constants.
 */
#include "device/opcodes.h"

namespace kvarn {

using namespace protocol;

// Returns string literals, so the pointer stays valid for the whole process and must not be freed.
// Two case labels of equal value would not compile, so an opcode cannot get two names.
const char* opcodeName(uint8_t opcode) {
    switch (opcode) {
        case kOpReserveUnit:
            return "RESERVE UNIT";
        case kOpInquiry:
            return "INQUIRY";
        case kOpTestUnitReady:
            return "TEST UNIT READY";
        case kOpModeSense:
            return "MODE SENSE";
        case kOpModeSelect:
            return "MODE SELECT";
        case kOpSetWindow:
            return "SET WINDOW";
        case kOpGetWindow:
            return "GET WINDOW";
        case kOpSend:
            return "SEND";
        case kOpScan:
            return "SCAN";
        case kOpRead:
            return "READ";
        case kOpReleaseUnit:
            return "RELEASE UNIT";
        case kOpRequestSense:
            return "REQUEST SENSE";
        case kOpScannerInitialize:
            return "SCANNER INITIALIZE";
        case kOpStatusCheck:
            return "STATUS CHECK";
        case kOpReadImageSize:
            return "READ IMAGE SIZE";
        case kOpDummy:
            return "DUMMY";
        case kOpSimpleRead:
            return "CMD_SIMPLE_READ";
        case kOpRequestPrinterStatus:
            return "CMD_REQUEST_PRINTER_STATUS";
        case kOpEnableScannerFunction:
            return "CMD_ENABLE_SCANNER_FUNCTION";
        case kOpWakeup:
            return "WAKEUP";
        case kOpButtonName:
            return "CMD_BUTTON_NAME";
        case kOpGetDestination:
            return "CMD_GET_DESTINATION";
        case kOpGetScanSetup:
            return "CMD_GET_SCAN_SETUP";
        // Keeps the result non-null for every byte value, as callers pass it straight to a %s.
        // controlRequest() prints the opcode in hex beside the name, so unknown commands can still
        // be told apart in the log.
        default:
            return "Unknown command";
    }
}

}  // namespace kvarn
