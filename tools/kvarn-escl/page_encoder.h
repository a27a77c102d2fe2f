// Documents encoded line by line as the library delivers them: PNG (libpng) and JPEG
// (libjpeg-turbo). The encoded bytes are appended to the caller's string, which the caller
// empties as it sends them, so no page is ever held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scan_settings.h"
#include "scanner.h"

namespace kvarn::escl {

struct PageFormat {
    ColourMode mode = ColourMode::kRgb24;
    uint32_t width = 0, height = 0;
    uint32_t xResolution = 0, yResolution = 0;
};

class PageEncoder {
  public:
    virtual ~PageEncoder() = default;
    // Rows as the library delivers them: lineart packed with a set bit dark, gray a byte a
    // pixel, colour red, green, blue. False when the encoder failed (message() says why).
    virtual bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) = 0;
    // After the last row.
    virtual bool finish() = 0;
    virtual const std::string& message() const = 0;
};

// Null with `error` when the encoder cannot start. `out` must outlive the encoder.
std::unique_ptr<PageEncoder> makePngEncoder(const PageFormat& page, std::string& out,
                                            std::string& error);
std::unique_ptr<PageEncoder> makeJpegEncoder(const PageFormat& page, int quality, std::string& out,
                                             std::string& error);
std::unique_ptr<PageEncoder> makeEncoder(DocumentFormat format, const PageFormat& page,
                                         std::string& out, std::string& error);

}  // namespace kvarn::escl
