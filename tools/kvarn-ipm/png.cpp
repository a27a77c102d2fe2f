#include "image.h"

#ifdef KVARN_IPM_HAVE_PNG
#include <png.h>
#endif

namespace kvarn::ipmtool {

#ifdef KVARN_IPM_HAVE_PNG

bool pngSupported() {
    return true;
}

bool readPng(const std::string& path, Image& image, std::string& error) {
    error = unreadableFile(path);
    if (!error.empty())
        return false;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        error = path + ": " + png.message;
        return false;
    }
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    image.format = colour ? PixelFormat::kColor : PixelFormat::kGray;
    image.width = png.width;
    image.height = png.height;
    error = tooLarge(path, image.format, image.width, image.height);
    if (!error.empty()) {
        png_image_free(&png);
        return false;
    }
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    const png_color white = {255, 255, 255};  // behind transparent pixels
    if (!png_image_finish_read(&png, &white, image.pixels.data(), 0, nullptr)) {
        error = path + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

bool writePngTo(std::FILE* file, const Image& image, std::string& error) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = image.format == PixelFormat::kColor ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    std::vector<uint8_t> gray;
    const uint8_t* pixels = image.pixels.data();
    if (image.format == PixelFormat::kBitonal) {
        const size_t row = static_cast<size_t>(rowBytes(PixelFormat::kBitonal, image.width));
        gray.resize(size_t{image.width} * image.height);
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                const bool set = image.pixels[size_t{y} * row + x / 8] >> (7 - x % 8) & 1;
                gray[size_t{y} * image.width + x] = set ? 255 : 0;
            }
        }
        pixels = gray.data();
    }
    if (!png_image_write_to_stdio(&png, file, 0, pixels, 0, nullptr)) {
        error = png.message;
        return false;
    }
    return true;
}

#else

bool pngSupported() {
    return false;
}

bool readPng(const std::string& path, Image&, std::string& error) {
    error = path + ": this build reads no PNG (libpng was not found)";
    return false;
}

bool writePngTo(std::FILE*, const Image&, std::string& error) {
    error = "this build writes no PNG (libpng was not found)";
    return false;
}

#endif

}  // namespace kvarn::ipmtool
