// PNG files read back as pictures, for tests that link libpng.
#pragma once

#include <png.h>

#include <string>

#include "kit/picture.h"

namespace kvarn::test {

// A PNG as 8-bit RGB or gray rows; an empty picture when it cannot be read.
inline Picture readPng(const std::string& path, bool colour) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    Picture p;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return p;
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    p.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, p.pixels.data(), 0, nullptr))
        return {};
    p.width = png.width;
    p.height = png.height;
    return p;
}

}  // namespace kvarn::test
