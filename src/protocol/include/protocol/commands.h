// The scanner's command protocol on the wire: opcodes, the command phase that announces a
// command, the two status bytes, and the fixed-format sense data of REQUEST SENSE.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvarn::protocol {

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

// The log's name of each opcode, one row each.
struct OpcodeName {
    uint8_t opcode;
    const char* name;
};
inline constexpr OpcodeName kOpcodeNames[] = {
    {kOpReserveUnit, "RESERVE UNIT"},
    {kOpInquiry, "INQUIRY"},
    {kOpTestUnitReady, "TEST UNIT READY"},
    {kOpModeSense, "MODE SENSE"},
    {kOpModeSelect, "MODE SELECT"},
    {kOpSetWindow, "SET WINDOW"},
    {kOpGetWindow, "GET WINDOW"},
    {kOpSend, "SEND"},
    {kOpScan, "SCAN"},
    {kOpRead, "READ"},
    {kOpReleaseUnit, "RELEASE UNIT"},
    {kOpRequestSense, "REQUEST SENSE"},
    {kOpScannerInitialize, "SCANNER INITIALIZE"},
    {kOpStatusCheck, "STATUS CHECK"},
    {kOpReadImageSize, "READ IMAGE SIZE"},
    {kOpDummy, "DUMMY"},
    {kOpSimpleRead, "CMD_SIMPLE_READ"},
    {kOpRequestPrinterStatus, "CMD_REQUEST_PRINTER_STATUS"},
    {kOpEnableScannerFunction, "CMD_ENABLE_SCANNER_FUNCTION"},
    {kOpWakeup, "WAKEUP"},
    {kOpButtonName, "CMD_BUTTON_NAME"},
    {kOpGetDestination, "CMD_GET_DESTINATION"},
    {kOpGetScanSetup, "CMD_GET_SCAN_SETUP"},
};

// The command's log name; "Unknown command" for an opcode outside the command set.
constexpr const char* opcodeName(uint8_t opcode) {
    for (const OpcodeName& row : kOpcodeNames) {
        if (row.opcode == opcode)
            return row.name;
    }
    return "Unknown command";
}

// Command phase: IOCTL_WRITE_REGISTERS with the opcode in the high byte of the request index and
// five data bytes, the status length and the data length (32 bits, least significant first).
inline constexpr uint32_t kCommandBytes = 5;
inline constexpr size_t kCommandStatusLengthByte = 0;
inline constexpr size_t kCommandDataLengthByte = 1;

constexpr uint32_t commandIndex(uint8_t opcode) {
    return uint32_t{opcode} << 8;
}
constexpr uint8_t opcodeOfIndex(uint32_t index) {
    return static_cast<uint8_t>(index >> 8);
}

// Status phase: two bytes, the status and the flags.
inline constexpr uint8_t kStatusLength = 2;
enum StatusByte : uint8_t {
    kStatusGood = 0x00,
    kStatusCheckCondition = 0x02,
    kStatusBusy = 0x08,
    kStatusBusyScanning = 0x09,
    kStatusReservationConflict = 0x18,
    kStatusNotPullScanMode = 0x19,
};
// The second byte: bit 6 is paper in the document feeder; bits 4-7 are the status flags.
inline constexpr uint8_t kPaperPresent = 0x40;
inline constexpr uint8_t kStatusFlagsMask = 0xF0;

// REQUEST SENSE data, SCSI fixed format.
inline constexpr uint32_t kSenseLength = 18;
inline constexpr size_t kSenseResponseCodeByte = 0;
inline constexpr uint8_t kSenseCurrentFixed = 0x70;
inline constexpr size_t kSenseKeyByte = 2;
inline constexpr uint8_t kSenseKeyMask = 0x0F;
inline constexpr size_t kSenseAdditionalLengthByte = 7;
inline constexpr size_t kSenseCodeByte = 12;
inline constexpr size_t kSenseQualifierByte = 13;

}  // namespace kvarn::protocol
