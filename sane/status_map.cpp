#include "status_map.h"

#include "kvarn/client/status_text.h"

namespace kvarn::sane {

namespace {

using client::kCodeBecomingReady;
using client::kCodeNoPaper;

SANE_Status fromSense(const SCANLIBParam& p) {
    if (p.senseCode == kCodeNoPaper)
        return SANE_STATUS_NO_DOCS;
    switch (p.senseKey) {
        case client::kSenseNotReady:
            // Not ready and not on its way to ready: a cover or lid is open.
            return p.senseCode == kCodeBecomingReady ? SANE_STATUS_DEVICE_BUSY
                                                     : SANE_STATUS_COVER_OPEN;
        case client::kSenseMediumError:
            // Paper that is there but does not move through the feeder.
            return SANE_STATUS_JAMMED;
        case client::kSenseIllegalRequest:
            return SANE_STATUS_INVAL;
        default:
            return SANE_STATUS_IO_ERROR;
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

}  // namespace kvarn::sane
