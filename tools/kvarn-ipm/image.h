// Images as the tool reads and writes them: packed lines in one of the three filter formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvarn_ipm {

enum class Format { kBitonal, kGray, kColor };

const char* formatName(Format format);
// Bytes of pixel data in a line: (width + 7) / 8, width or 3 x width.
uint32_t rowBytes(Format format, uint32_t width);

// Lines of rowBytes(format, width) bytes, one after the other. Bitonal: a set bit is white.
struct Image {
    Format format = Format::kGray;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

bool hasSuffix(const std::string& text, const std::string& suffix);

// PNM: binary P4 (bitonal), P5 (gray) and P6 (colour) with maxval 255.
bool readPnm(const std::string& path, Image& image, std::string& error);
bool writePnm(const std::string& path, const Image& image, std::string& error);

// PNG through libpng when the tool was built with it. Any PNG reads as gray or colour; bitonal
// images are written as 8-bit gray (0 and 255).
bool pngSupported();
bool readPng(const std::string& path, Image& image, std::string& error);
bool writePng(const std::string& path, const Image& image, std::string& error);

}  // namespace kvarn_ipm
