#include "kvarn/client/status_text.h"

#include <cstdio>

namespace kvarn::client {

namespace {

struct StatusInfo {
    uint16_t value;
    const char* name;
    const char* meaning;
};

constexpr StatusInfo kStatuses[] = {
    {STATUS_GOOD, "STATUS_GOOD", "done"},
    {STATUS_CHECKCONDITION, "STATUS_CHECKCONDITION", "the command failed"},
    {STATUS_BUSY, "STATUS_BUSY", "the scanner is busy (warming up?); try again shortly"},
    {STATUS_BUSY_STILOOP, "STATUS_BUSY_STILOOP", "the scanner is busy scanning"},
    {STATUS_RESERVATIONCONFLICT, "STATUS_RESERVATIONCONFLICT",
     "another program has reserved the scanner"},
    {STATUS_NOTPULLSCANMODE, "STATUS_NOTPULLSCANMODE", "the scanner is not in pull-scan mode"},
    {STATUS_MEMORYERROR, "STATUS_MEMORYERROR", "the library ran out of memory or system objects"},
    {STATUS_IOERROR, "STATUS_IOERROR",
     "the scanner could not be reached: a transfer on the device port failed"},
    {STATUS_INVALIDPARAM, "STATUS_INVALIDPARAM",
     "the library refused the request (not allowed now, or a missing or bad parameter)"},
    {STATUS_NOFILEERROR, "STATUS_NOFILEERROR", "a file is missing"},
    {STATUS_CREATEFILEERROR, "STATUS_CREATEFILEERROR", "a file could not be opened"},
    {STATUS_TRANSFERNOTREADY, "STATUS_TRANSFERNOTREADY", "the image data is not ready yet"},
    {STATUS_NOTEVENTPORT, "STATUS_NOTEVENTPORT", "the port gives no device events"},
};

const StatusInfo* findStatus(uint16_t status) {
    for (const StatusInfo& info : kStatuses) {
        if (info.value == status)
            return &info;
    }
    return nullptr;
}

const char* senseCodeMeaning(uint16_t code) {
    switch (code) {
        case 0x04:
            return "the scanner is not ready";
        case 0x1A:
            return "the scanner does not take a block of that length";
        case 0x20:
            return "the scanner does not know the command";
        case 0x24:
            return "the scanner refused a field of the command";
        case 0x26:
            return "the scanner refused a setting (a feature it does not have?)";
        case 0x2C:
            return "the scanner got the commands out of order";
        case 0x3A:
            return "no paper";
        case 0x3B:
            return "paper feed problem";
        case 0x47:
            return "transfer error between computer and scanner";
        case 0x4E:
            return "overlapped commands";
        default:
            return nullptr;
    }
}

}  // namespace

const char* statusName(uint16_t status) {
    const StatusInfo* info = findStatus(status);
    return info ? info->name : "unknown status";
}

const char* statusMeaning(uint16_t status) {
    const StatusInfo* info = findStatus(status);
    return info ? info->meaning : nullptr;
}

const char* senseKeyName(uint16_t key) {
    static constexpr const char* kNames[] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "RESERVED"};
    return key < 16 ? kNames[key] : "unknown key";
}

const char* senseMeaning(uint16_t key, uint16_t code, uint16_t qualifier) {
    if (key == 4 && code == 0 && qualifier == 0) {
        return "the library found the answer unusable (too little data, busy for too long, "
               "REQUEST SENSE failed, unsupported compression) or the scanner has no document "
               "feeder";
    }
    if (key == kSenseMediumError && code == kCodeNoPaper && qualifier != 2)
        return "no paper in the document feeder";
    // Scanners report a jam and an open cover in the vendor range of a medium error.
    if (key == kSenseMediumError && code == 0x80 && qualifier == 1)
        return "paper jam in the document feeder";
    if (key == kSenseMediumError && code == 0x80 && qualifier == 2)
        return "the document feeder's cover is open";
    if (code == 0x3B && qualifier == 5)
        return "paper jam";
    if (code == kCodeNoPaper && qualifier == 2)
        return "the cover or the tray is open";
    if (code == kCodeBecomingReady && qualifier == 1)
        return "the scanner is warming up; try again shortly";
    return senseCodeMeaning(code);
}

std::string describeResult(const SCANLIBParam& param) {
    const char* meaning = statusMeaning(param.status);
    char text[512];
    const int n = std::snprintf(text, sizeof text, "%s (%u): %s", statusName(param.status),
                                static_cast<unsigned>(param.status),
                                meaning ? meaning : "a status this tool does not know");
    if (param.status == STATUS_CHECKCONDITION && n > 0 && static_cast<size_t>(n) < sizeof text) {
        const char* sense = senseMeaning(param.senseKey, param.senseCode, param.senseQualifier);
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                      "; sense key %Xh (%s), code %02Xh, qualifier %02Xh%s%s",
                      static_cast<unsigned>(param.senseKey), senseKeyName(param.senseKey),
                      static_cast<unsigned>(param.senseCode),
                      static_cast<unsigned>(param.senseQualifier), sense ? ": " : "",
                      sense ? sense : "");
    }
    return text;
}

std::string briefResult(const SCANLIBParam& param) {
    char text[96];
    if (param.status == STATUS_CHECKCONDITION)
        std::snprintf(text, sizeof text, "%s(%u) sense %X/%02Xh/%02Xh", statusName(param.status),
                      unsigned{param.status}, unsigned{param.senseKey}, unsigned{param.senseCode},
                      unsigned{param.senseQualifier});
    else
        std::snprintf(text, sizeof text, "%s(%u)", statusName(param.status),
                      unsigned{param.status});
    return text;
}

bool isNoPaper(const SCANLIBParam& param) {
    return param.status == STATUS_CHECKCONDITION && param.senseKey == kSenseMediumError &&
           param.senseCode == kCodeNoPaper;
}

}  // namespace kvarn::client
