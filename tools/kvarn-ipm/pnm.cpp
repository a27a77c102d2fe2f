#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>

#include "image.h"

namespace kvarn_ipm {

namespace {

// PBM stores black as 1; the filters store white as 1.
void invertBits(Image& image) {
    for (uint8_t& b : image.pixels)
        b = static_cast<uint8_t>(~b);
}

// The bits after the last pixel of each line, 0 as PBM writers leave them.
void clearPadding(Image& image) {
    const uint32_t used = image.width % 8;
    if (used == 0)
        return;
    const uint32_t row = rowBytes(Format::kBitonal, image.width);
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

bool hasSuffix(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) !=
            suffix[i]) {
            return false;
        }
    }
    return true;
}

const char* formatName(Format format) {
    switch (format) {
        case Format::kBitonal:
            return "bitonal";
        case Format::kGray:
            return "gray";
        case Format::kColor:
            return "colour";
    }
    return "?";
}

uint32_t rowBytes(Format format, uint32_t width) {
    switch (format) {
        case Format::kBitonal:
            return (width + 7) / 8;
        case Format::kGray:
            return width;
        case Format::kColor:
            return 3 * width;
    }
    return 0;
}

bool readPnm(const std::string& path, Image& image, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    char magic[2] = {};
    in.read(magic, 2);
    if (magic[0] != 'P' || (magic[1] != '4' && magic[1] != '5' && magic[1] != '6')) {
        error = path + ": not a binary PBM, PGM or PPM file";
        return false;
    }
    image.format = magic[1] == '4'   ? Format::kBitonal
                   : magic[1] == '5' ? Format::kGray
                                     : Format::kColor;
    uint32_t maxval = 255;
    if (!readNumber(in, image.width) || !readNumber(in, image.height) ||
        (image.format != Format::kBitonal && !readNumber(in, maxval))) {
        error = path + ": bad header";
        return false;
    }
    if (maxval != 255 || image.width == 0 || image.height == 0 || image.width > 1u << 24 ||
        image.height > 1u << 24) {
        error = path + ": only 8-bit images of up to 16777216 pixels a side are read";
        return false;
    }
    image.pixels.resize(size_t{rowBytes(image.format, image.width)} * image.height);
    in.read(reinterpret_cast<char*>(image.pixels.data()),
            static_cast<std::streamsize>(image.pixels.size()));
    if (in.gcount() != static_cast<std::streamsize>(image.pixels.size())) {
        error = path + ": file is short";
        return false;
    }
    if (image.format == Format::kBitonal)
        invertBits(image);
    return true;
}

bool writePnm(const std::string& path, const Image& image, std::string& error) {
    std::ofstream out(path, std::ios::binary);
    const char magic = image.format == Format::kBitonal ? '4'
                       : image.format == Format::kGray  ? '5'
                                                        : '6';
    out << 'P' << magic << '\n' << image.width << ' ' << image.height << '\n';
    if (image.format != Format::kBitonal)
        out << "255\n";
    if (image.format == Format::kBitonal) {
        Image black = image;
        invertBits(black);
        clearPadding(black);
        out.write(reinterpret_cast<const char*>(black.pixels.data()),
                  static_cast<std::streamsize>(black.pixels.size()));
    } else {
        out.write(reinterpret_cast<const char*>(image.pixels.data()),
                  static_cast<std::streamsize>(image.pixels.size()));
    }
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace kvarn_ipm
