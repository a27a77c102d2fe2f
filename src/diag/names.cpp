#include "diag/names.h"

#include <cstdio>

#include "kvarn/scanlib.h"

namespace kvarn {

namespace {

bool isPlainStatus(uint16_t status) {
    return status == STATUS_GOOD || status == STATUS_BUSY || status == STATUS_BUSY_STILOOP ||
           status == STATUS_TRANSFERNOTREADY;
}

}  // namespace

const char* statusName(uint16_t status) {
    switch (status) {
        case STATUS_GOOD:
            return "STATUS_GOOD";
        case STATUS_CHECKCONDITION:
            return "STATUS_CHECKCONDITION";
        case STATUS_BUSY:
            return "STATUS_BUSY";
        case STATUS_BUSY_STILOOP:
            return "STATUS_BUSY_STILOOP(Scanning)";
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
            return "Unknown Error!";
    }
}

std::string statusText(uint16_t status, uint16_t senseKey, uint16_t senseCode,
                       uint16_t senseQualifier) {
    std::string text;
    if (isPlainStatus(status)) {
        text = statusName(status);
    } else {
        text = "***** Error ***** " + std::string(statusName(status)) + "(" +
               std::to_string(status) + ")";
    }
    if (status == STATUS_CHECKCONDITION) {
        char sense[64];
        std::snprintf(sense, sizeof sense, "(key=%02Xh, code=%02Xh, codeQual=%02Xh)", senseKey,
                      senseCode, senseQualifier);
        text += sense;
    }
    return text;
}

}  // namespace kvarn
