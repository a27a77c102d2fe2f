// The data blocks of the scan window commands: the SET WINDOW descriptor built from the
// scanner's copy of the request, the GET WINDOW reply read back into that copy, and the READ
// IMAGE SIZE reply, which is only logged. Multi-byte values are big-endian.
//
// Nothing here talks to the device: the scan session sends the blocks and hands the replies in.
#pragma once

#include <array>
#include <cstdint>

#include "diag/log.h"
#include "kvarn/scanlib.h"
#include "protocol/blocks.h"

namespace kvarn::scan {

inline constexpr DWORD kWindowDescriptorLength = protocol::kSetWindowLength;
using protocol::kGetWindowLength;
using protocol::kGetWindowShortLength;  // older device generation
using protocol::kReadImageSizeLength;
using protocol::kReadImageSizeShortLength;  // older device generation

using WindowDescriptor = std::array<uint8_t, kWindowDescriptorLength>;
// Replies are read into zero-filled blocks of the full length; the shorter replies of the older
// generation leave the tail zero.
using GetWindowReply = std::array<uint8_t, kGetWindowLength>;
using ReadImageSizeReply = std::array<uint8_t, kReadImageSizeLength>;

inline DWORD getWindowLength(bool shortBlocks) {
    return shortBlocks ? kGetWindowShortLength : kGetWindowLength;
}
inline DWORD readImageSizeLength(bool shortBlocks) {
    return shortBlocks ? kReadImageSizeShortLength : kReadImageSizeLength;
}

// A command result the library makes without the device.
struct StatusSense {
    uint16_t status = STATUS_GOOD;
    uint16_t senseKey = 0;
    uint16_t senseCode = 0;
    uint16_t senseQualifier = 0;
    bool operator==(const StatusSense&) const = default;
};

// What SET WINDOW does with the scanner's copy: send `descriptor` (then STATUS CHECK after a good
// status), or, without `send`, send nothing and end with `refusal`.
struct SetWindowPlan {
    bool send = false;
    StatusSense refusal;
    WindowDescriptor descriptor{};
};

// Image code of the descriptor: the colour mode, or with JPEG transfer the JPEG code of the
// level (16-18 for colour mode 5, 32-34 otherwise).
uint8_t windowImageCode(const SCANLIBScanRequest& request);

// The 58-byte descriptor; `windowOption` is the device's window option value.
WindowDescriptor buildWindowDescriptor(const SCANLIBScanRequest& request, uint16_t windowOption);

// A transfer compression above 3 is refused: CHECK CONDITION with sense 4/0/0 and an error line.
SetWindowPlan planSetWindow(const SCANLIBScanRequest& request, uint16_t windowOption,
                            CKvarnLog& log);

// Takes the accepted resolutions and image code of a good GET WINDOW reply into the scanner's
// copy; a JPEG image code also sets the compression level and the colour mode it decodes to.
void applyGetWindow(const GetWindowReply& reply, SCANLIBScanRequest& copy);

// The figures of a good READ IMAGE SIZE reply, as log lines (level 3).
void logReadImageSize(const ReadImageSizeReply& reply, CKvarnLog& log);

}  // namespace kvarn::scan
