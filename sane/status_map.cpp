/*
 * Translates the library's result block into a SANE status and into text. The status word decides
 * first, and only a check condition goes on to the sense words. Values without a case of their own
 * still get an answer: SANE_STATUS_IO_ERROR, or the name "unknown status" with the number after
 * it.
 */
#include "status_map.h"

#include <cstdio>

namespace kvarn::sane {

namespace {

// Sense keys of the fixed sense format.
constexpr uint16_t kNotReady = 2;
constexpr uint16_t kMediumError = 3;
constexpr uint16_t kIllegalRequest = 5;
constexpr uint16_t kNoPaperCode = 0x3A;
constexpr uint16_t kBecomingReadyCode = 0x04;

// The no-paper code is tested before the key because it overrides it: sense 3/3Ah gives
// SANE_STATUS_NO_DOCS, where key 3 with another code gives SANE_STATUS_JAMMED.
SANE_Status fromSense(const SCANLIBParam& p) {
    if (p.senseCode == kNoPaperCode)
        return SANE_STATUS_NO_DOCS;
    switch (p.senseKey) {
        case kNotReady:
            // Not ready and not on its way to ready: a cover or lid is open.
            return p.senseCode == kBecomingReadyCode ? SANE_STATUS_DEVICE_BUSY
                                                     : SANE_STATUS_COVER_OPEN;
        case kMediumError:
            // Paper that is there but does not move through the feeder.
            return SANE_STATUS_JAMMED;
        case kIllegalRequest:
            return SANE_STATUS_INVAL;
        default:
            return SANE_STATUS_IO_ERROR;
    }
}

// Returns a string literal for every value, never null, so the result can go straight to a %s.
const char* statusName(ScanStatus status) {
    switch (status) {
        case STATUS_GOOD:
            return "STATUS_GOOD";
        case STATUS_CHECKCONDITION:
            return "STATUS_CHECKCONDITION";
        case STATUS_BUSY:
            return "STATUS_BUSY";
        case STATUS_BUSY_STILOOP:
            return "STATUS_BUSY_STILOOP";
        case STATUS_RESERVATIONCONFLICT:
            return "STATUS_RESERVATIONCONFLICT";
        case STATUS_NOTPULLSCANMODE:
            return "STATUS_NOTPULLSCANMODE";
        case STATUS_MEMORYERROR:
            return "STATUS_MEMORYERROR";
        case STATUS_IOERROR:
            return "STATUS_IOERROR";
        case STATUS_INVALIDPARAM:
            return "STATUS_INVALIDPARAM";
        case STATUS_NOFILEERROR:
            return "STATUS_NOFILEERROR";
        case STATUS_CREATEFILEERROR:
            return "STATUS_CREATEFILEERROR";
        case STATUS_TRANSFERNOTREADY:
            return "STATUS_TRANSFERNOTREADY";
        case STATUS_NOTEVENTPORT:
            return "STATUS_NOTEVENTPORT";
        default:
            return "unknown status";
    }
}

}  // namespace

SANE_Status saneStatus(const SCANLIBParam& p) {
    switch (p.status) {
        case STATUS_GOOD:
            return SANE_STATUS_GOOD;
        case STATUS_CHECKCONDITION:
            return fromSense(p);
        case STATUS_BUSY:
        case STATUS_BUSY_STILOOP:
        case STATUS_RESERVATIONCONFLICT:
            return SANE_STATUS_DEVICE_BUSY;
        case STATUS_MEMORYERROR:
            return SANE_STATUS_NO_MEM;
        case STATUS_INVALIDPARAM:
            return SANE_STATUS_INVAL;
        // STATUS_TRANSFERNOTREADY ends up here as an error too, so code that waits for a page must
        // test the raw status word, as Scanner::waitUntilReady does.
        default:
            return SANE_STATUS_IO_ERROR;
    }
}

// Sense words are printed only for a check condition, the one status for which saneStatus reads
// them. The unsigned braces give the format exactly the type it expects and refuse a narrowing
// conversion at compile time.
std::string describeResult(const SCANLIBParam& p) {
    char text[96];
    if (p.status == STATUS_CHECKCONDITION)
        std::snprintf(text, sizeof text, "%s(%u) sense %X/%02Xh/%02Xh", statusName(p.status),
                      unsigned{p.status}, unsigned{p.senseKey}, unsigned{p.senseCode},
                      unsigned{p.senseQualifier});
    else
        std::snprintf(text, sizeof text, "%s(%u)", statusName(p.status), unsigned{p.status});
    return text;
}

}  // namespace kvarn::sane
