/*
 * Works out image sizes, checks paths and writes finished images to disk. Writing picks PNG or PNM
 * from the file name, passes an open file to the matching writer, then flushes and closes it. An
 * error at any of these stages leads to one message and to the removal of the partial file.
 * Because errno carries the reason, it is saved before a later call can change it.
 */
#include "image.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kvarn::ipmtool {

uint64_t rowBytes(PixelFormat format, uint32_t width) {
    switch (format) {
        case PixelFormat::kBitonal:
            // Rounds up to whole bytes: a width of 9 gives 16 / 8 = 2. Widening first keeps the +
            // 7 from wrapping at 32 bits.
            return (uint64_t{width} + 7) / 8;
        case PixelFormat::kGray:
            return width;
        case PixelFormat::kColor:
        case PixelFormat::kColorPlanes:
            return 3 * uint64_t{width};
        case PixelFormat::kCompressed:
            return 0;
    }
    return 0;
}

std::string tooLarge(const std::string& what, PixelFormat format, uint32_t width, uint32_t height) {
    const uint64_t bytes = rowBytes(format, width) * height;
    if (bytes <= kMaxImageBytes)
        return {};
    return what + ": " + std::to_string(width) + " x " + std::to_string(height) + " " +
           ipm::pixelFormatName(format) + " pixels need " + std::to_string(bytes) +
           " bytes, more than the " + std::to_string(kMaxImageBytes) + " this tool holds";
}

bool hasSuffix(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        // Only the text is lowered, so callers must pass the suffix in lower case. The cast is
        // needed because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) !=
            suffix[i]) {
            return false;
        }
    }
    return true;
}

bool isPnmName(const std::string& path) {
    return hasSuffix(path, ".pbm") || hasSuffix(path, ".pgm") || hasSuffix(path, ".ppm") ||
           hasSuffix(path, ".pnm");
}

std::string unreadableFile(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec)
        return "cannot read " + path + ": " + ec.message();
    if (!std::filesystem::is_regular_file(status))
        return "cannot read " + path + ": not a regular file";
    return {};
}

namespace {

// Flushed and closed, and every step checked: a write that only fails at the end (a full disk,
// /dev/full) is a failure too.
bool finish(std::FILE* file, int& savedErrno) {
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    savedErrno = errno;
    // Closes even after a failed flush, so the handle is released on both paths; the first
    // failure's errno is the one kept.
    const bool closed = std::fclose(file) == 0;
    if (written && !closed)
        savedErrno = errno;
    return written && closed;
}

// What a failed write left: a file of its own is removed; a device or a link stays as it was.
void removePartial(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a regular file is not taken for one.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
        std::filesystem::remove(path, ec);
}

}  // namespace

bool writeImage(const std::string& path, const Image& image, std::string& error) {
    const bool png = hasSuffix(path, ".png");
    // The name checks come before fopen, since "wb" would already empty an existing file.
    if (!png && !isPnmName(path)) {
        error = path + ": unknown output kind (see --help)";
        return false;
    }
    if (png && !pngSupported()) {
        error = path + ": this build writes no PNG (libpng was not found)";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string formatError;
    // Cleared so that an old errno is not reported as the reason; if it stays 0, the message says
    // "write failed".
    errno = 0;
    const bool written = png ? writePngTo(file, image, formatError) : writePnmTo(file, image);
    const int writeErrno = errno;
    int closeErrno = 0;
    const bool closed = finish(file, closeErrno);
    if (written && closed)
        return true;
    const int reason = !written ? writeErrno : closeErrno;
    error = "cannot write " + path + ": " +
            (!formatError.empty() ? formatError
                                  : std::string(reason ? std::strerror(reason) : "write failed"));
    removePartial(path);
    return false;
}

}  // namespace kvarn::ipmtool
