// Images as the tool reads and writes them: packed lines in one of the three image formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filter_catalog.h"

namespace kvarn::ipmtool {

using ipm::PixelFormat;

// The most pixel bytes an image of the tool may have (in or out): it holds the whole image.
inline constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// Bytes of pixel data in a line: (width + 7) / 8, width or 3 x width.
uint64_t rowBytes(PixelFormat format, uint32_t width);

// Empty when an image of these sizes fits in kMaxImageBytes; otherwise why not, naming `what`.
std::string tooLarge(const std::string& what, PixelFormat format, uint32_t width, uint32_t height);

// Lines of rowBytes(format, width) bytes, one after the other. Bitonal: a set bit is white.
struct Image {
    PixelFormat format = PixelFormat::kGray;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

bool hasSuffix(const std::string& text, const std::string& suffix);
bool isPnmName(const std::string& path);

// Empty when `path` is a regular file the tool may read; otherwise "cannot read PATH: reason".
// Devices, pipes and folders are refused before they are opened, so that nothing blocks or
// reads without end.
std::string unreadableFile(const std::string& path);

// PNM: binary P4 (bitonal), P5 (gray) and P6 (colour) with maxval 255. The header's sizes must
// agree with the file's length and kMaxImageBytes.
bool readPnm(const std::string& path, Image& image, std::string& error);

// PNG through libpng when the tool was built with it. Any PNG reads as gray or colour; bitonal
// images are written as 8-bit gray (0 and 255).
bool pngSupported();
bool readPng(const std::string& path, Image& image, std::string& error);

// The image's bytes in each format, into an open file. False when a write fails (errno says why).
bool writePnmTo(std::FILE* file, const Image& image);
bool writePngTo(std::FILE* file, const Image& image, std::string& error);

// The image in the file's format (PNM or PNG, by its name). The file is complete or absent: a
// write that fails removes what it wrote.
bool writeImage(const std::string& path, const Image& image, std::string& error);

}  // namespace kvarn::ipmtool
