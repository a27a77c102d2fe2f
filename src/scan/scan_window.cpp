// SET WINDOW, GET WINDOW and READ IMAGE SIZE blocks.
#include "scan/scan_window.h"

#include "protocol/byte_order.h"

namespace kvarn::scan {

namespace {

using protocol::loadBe16;
using protocol::loadBe32;
using protocol::storeBe16;
using protocol::storeBe32;

constexpr DWORD kTraceLevel = 3;
constexpr uint32_t kMaxCompression = 3;
// JPEG image codes are these bases plus the compression level 1-3.
constexpr uint8_t kJpegColourBase = 15;
// The two code ranges, 16-18 and 32-34, do not overlap, so applyGetWindow can tell from the code
// alone which base was added.
constexpr uint8_t kJpegGrayBase = 31;
constexpr int16_t kColourMode = 5;
constexpr int16_t kGrayMode = 2;

// Keeps bits 7-0 and drops the rest without a check, so 0x180 becomes 0x80.
uint8_t lowByte(int value) {
    return static_cast<uint8_t>(value);
}

// Writes 16 bytes from `p`. The descriptor holds the area twice, at bytes 6-21 and 42-57, and the
// second copy ends exactly at its 58th byte.
void putArea(uint8_t* p, const SCANLIBScanRequest& r) {
    storeBe32(p, static_cast<uint32_t>(r.fArea.x));
    storeBe32(p + 4, static_cast<uint32_t>(r.fArea.y));
    storeBe32(p + 8, static_cast<uint32_t>(r.fArea.w));
    storeBe32(p + 12, static_cast<uint32_t>(r.fArea.h));
}

// Bits 1-0 of byte 40: 2 for a device whose window option is 2, else 1.
uint8_t windowOptionBits(uint16_t windowOption) {
    return windowOption == 2 ? 2 : 1;
}

}  // namespace

// Level 2 gives 17 in mode 5 and 33 in any other mode. Level 0, or one above 3, gives the low byte
// of the mode itself.
uint8_t windowImageCode(const SCANLIBScanRequest& r) {
    if (r.fCompressionXfer >= 1 && r.fCompressionXfer <= kMaxCompression) {
        const uint8_t base = r.fCMode == kColourMode ? kJpegColourBase : kJpegGrayBase;
        return static_cast<uint8_t>(base + r.fCompressionXfer);
    }
    return lowByte(r.fCMode);
}

WindowDescriptor buildWindowDescriptor(const SCANLIBScanRequest& r, uint16_t windowOption) {
    // Zero-filled first, because bytes 0, 1, 24 and 31-39 are not set below and go out as zero.
    WindowDescriptor d{};
    storeBe16(&d[2], static_cast<uint16_t>(r.fResolution.x));
    storeBe16(&d[4], static_cast<uint16_t>(r.fResolution.y));
    putArea(&d[6], r);
    d[22] = r.fWindowByte22;
    d[23] = lowByte(r.fThreshold);
    d[25] = windowImageCode(r);
    d[26] = lowByte(r.fBitsPerPixel);
    storeBe16(&d[27], r.fWindowWord27);
    // After the shift and the cut to a byte only the lowest bit of the value is left: 1 gives
    // 0x80, 2 gives 0.
    d[29] = lowByte(r.fReverseImage << 7);
    d[30] = lowByte(r.fWindowFlag30 & 1);
    // Bits 7-6, 5-4 and 1-0 carry the three values. With fWindowBits40 1, lamp colour 2 and window
    // option 2 the byte is 0x40 | 0x20 | 0x02 = 0x62.
    d[40] = lowByte((r.fWindowBits40 << 6) | ((r.fLampColor & 3) << 4) |
                    windowOptionBits(windowOption));
    d[41] = lowByte((r.fDraft << 7) | ((r.fBGRemoval & 1) << 4) | ((r.fSegmentation & 1) << 3) |
                    ((r.fDynamicThreshold & 1) << 2));
    putArea(&d[42], r);
    return d;
}

SetWindowPlan planSetWindow(const SCANLIBScanRequest& r, uint16_t windowOption, CKvarnLog& log) {
    SetWindowPlan plan;
    // Tested before the descriptor is built, since windowImageCode would quietly send such a level
    // as an uncompressed mode. `send` keeps its default of false.
    if (r.fCompressionXfer > kMaxCompression) {
        plan.refusal = {STATUS_CHECKCONDITION, 4, 0, 0};
        log.error(
            "    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. fSetParametersSCANLIB : "
            "Not supported. fCompressionXfer is %d.",
            static_cast<int>(r.fCompressionXfer));
        return plan;
    }
    plan.send = true;
    plan.descriptor = buildWindowDescriptor(r, windowOption);
    return plan;
}

void applyGetWindow(const GetWindowReply& reply, SCANLIBScanRequest& copy) {
    copy.fResolution.x = static_cast<int16_t>(loadBe16(&reply[2]));
    copy.fResolution.y = static_cast<int16_t>(loadBe16(&reply[4]));
    const uint8_t code = reply[25];
    // Holds for a plain code, which leaves fCompressionXfer as it was; the JPEG branches below
    // replace it. Code 17 becomes level 2 with mode 5.
    copy.fCMode = code;
    if (code >= kJpegColourBase + 1 && code <= kJpegColourBase + kMaxCompression) {
        copy.fCompressionXfer = static_cast<uint32_t>(code - kJpegColourBase);
        copy.fCMode = kColourMode;
    } else if (code >= kJpegGrayBase + 1 && code <= kJpegGrayBase + kMaxCompression) {
        copy.fCompressionXfer = static_cast<uint32_t>(code - kJpegGrayBase);
        // windowImageCode uses the gray base for every mode but 5, so a JPEG request in another
        // mode reads back as mode 2.
        copy.fCMode = kGrayMode;
    }
}

void logReadImageSize(const ReadImageSizeReply& reply, CKvarnLog& log) {
    if (!log.passes(kTraceLevel))
        return;
    const uint32_t high = loadBe32(&reply[10]);
    const uint32_t low = loadBe32(&reply[14]);
    log.line(kTraceLevel, "    * READ IMAGE SIZE value");
    log.line(kTraceLevel, "    With Gap and Boudary  : Width=%d[pixel], Hight=%d[pixel]",
             loadBe16(&reply[2]), loadBe16(&reply[4]));
    log.line(kTraceLevel, "    Real Width and Height : Width=%d[pixel], Hight=%d[pixel]",
             loadBe16(&reply[6]), loadBe16(&reply[8]));
    // The 64-bit size is logged as two separate words, not as one number: `low` first, then `high`
    // as the count of 4 GB units.
    if (high != 0) {
        log.line(kTraceLevel, "    Scan Image Size       : %d[Byte] (%d is high byte over 4GB)",
                 static_cast<int>(low), static_cast<int>(high));
    } else {
        log.line(kTraceLevel, "    Scan Image Size       : %d[Byte]", static_cast<int>(low));
    }
    log.line(kTraceLevel, "    Void Image Size       : %d[Byte]", loadBe16(&reply[18]));
}

}  // namespace kvarn::scan
