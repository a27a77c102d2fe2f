// A scan:ScanSettings request body: read with pugixml (no DTD, no entities beyond XML's own),
// then checked against what the scanner offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner.h"

namespace kvarn::escl {

// What the request says, before any check against the scanner. Elements it does not know are
// passed over (clients send many optional ones).
struct ScanSettings {
    struct Region {
        uint32_t x = 0, y = 0, width = 0, height = 0;
        std::string units;  // empty: not given
    };
    std::optional<std::string> intent, inputSource, colorMode, documentFormat, documentFormatExt;
    std::optional<uint32_t> xResolution, yResolution;
    std::optional<bool> duplex;
    std::vector<Region> regions;
};

// "image/png", "image/jpeg".
const char* mimeType(DocumentFormat format);

// False with the reason when the body is no well-formed ScanSettings document (the server
// answers 400 Bad Request).
bool parseScanSettings(std::string_view xml, ScanSettings& settings, std::string& error);

struct CheckedSettings {
    JobSettings job;
    DocumentFormat format = DocumentFormat::kPng;
};

// False with the reason when the scanner cannot do what the settings ask (409 Conflict).
bool checkScanSettings(const ScanSettings& settings, const ScannerInfo& info,
                       CheckedSettings& checked, std::string& error);

}  // namespace kvarn::escl
