#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "image.h"

namespace kvarn::ipmtool {

namespace {

// PBM stores black as 1; the filters store white as 1.
void invertBits(std::vector<uint8_t>& bytes) {
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(~b);
}

// The bits after the last pixel of each line, 0 as PBM writers leave them.
void clearPadding(Image& image) {
    const uint32_t used = image.width % 8;
    if (used == 0)
        return;
    const size_t row = static_cast<size_t>(rowBytes(PixelFormat::kBitonal, image.width));
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - used));
    for (uint32_t y = 0; y < image.height; ++y)
        image.pixels[size_t{y} * row + row - 1] &= mask;
}

// One header number, after blanks and comments.
bool readNumber(std::istream& in, uint32_t& value) {
    int c = in.get();
    while (c != EOF && (std::isspace(c) || c == '#')) {
        if (c == '#') {
            while (c != EOF && c != '\n')
                c = in.get();
        }
        c = in.get();
    }
    if (c == EOF || !std::isdigit(c))
        return false;
    uint64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > 0xFFFFFFFFu)
            return false;
        c = in.get();
    }
    value = static_cast<uint32_t>(v);
    return c != EOF && std::isspace(c);  // one blank ends the header's last number
}

}  // namespace

bool readPnm(const std::string& path, Image& image, std::string& error) {
    error = unreadableFile(path);
    if (!error.empty())
        return false;
    std::error_code ec;
    const uintmax_t fileSize = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        error = "cannot read " + path;
        return false;
    }
    char magic[2] = {};
    in.read(magic, 2);
    if (magic[0] != 'P' || (magic[1] != '4' && magic[1] != '5' && magic[1] != '6')) {
        error = path + ": not a binary PBM, PGM or PPM file";
        return false;
    }
    image.format = magic[1] == '4'   ? PixelFormat::kBitonal
                   : magic[1] == '5' ? PixelFormat::kGray
                                     : PixelFormat::kColor;
    uint32_t maxval = 255;
    if (!readNumber(in, image.width) || !readNumber(in, image.height) ||
        (image.format != PixelFormat::kBitonal && !readNumber(in, maxval))) {
        error = path + ": bad header";
        return false;
    }
    if (maxval != 255 || image.width == 0 || image.height == 0) {
        error = path + ": only 8-bit images of at least one pixel are read";
        return false;
    }
    // The header's sizes are believed only as far as the file and the tool's limit go.
    const uint64_t bytes = rowBytes(image.format, image.width) * image.height;
    const uint64_t held = fileSize - static_cast<uint64_t>(in.tellg());
    if (bytes > held) {
        error = path + ": the header declares " + std::to_string(image.width) + " x " +
                std::to_string(image.height) + " pixels (" + std::to_string(bytes) +
                " bytes), the file holds " + std::to_string(held) + " after it";
        return false;
    }
    error = tooLarge(path, image.format, image.width, image.height);
    if (!error.empty())
        return false;
    image.pixels.resize(static_cast<size_t>(bytes));
    in.read(reinterpret_cast<char*>(image.pixels.data()),
            static_cast<std::streamsize>(image.pixels.size()));
    if (in.gcount() != static_cast<std::streamsize>(image.pixels.size())) {
        error = path + ": file is short";
        return false;
    }
    if (image.format == PixelFormat::kBitonal)
        invertBits(image.pixels);
    return true;
}

bool writePnmTo(std::FILE* file, const Image& image) {
    const char magic = image.format == PixelFormat::kBitonal ? '4'
                       : image.format == PixelFormat::kGray  ? '5'
                                                             : '6';
    if (std::fprintf(file, "P%c\n%u %u\n%s", magic, image.width, image.height,
                     image.format == PixelFormat::kBitonal ? "" : "255\n") < 0) {
        return false;
    }
    if (image.format != PixelFormat::kBitonal) {
        return std::fwrite(image.pixels.data(), 1, image.pixels.size(), file) ==
               image.pixels.size();
    }
    Image black = image;
    invertBits(black.pixels);
    clearPadding(black);
    return std::fwrite(black.pixels.data(), 1, black.pixels.size(), file) == black.pixels.size();
}

}  // namespace kvarn::ipmtool
