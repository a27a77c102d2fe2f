#include "image_writer.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kvarn_scan {

namespace {

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot);
    for (char& c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

std::FILE* streamOf(int fd) {
#ifdef _WIN32
    std::FILE* file = _fdopen(fd, "wb");
    if (!file)
        _close(fd);
#else
    std::FILE* file = fdopen(fd, "wb");
    if (!file)
        ::close(fd);
#endif
    return file;
}

const char* modeName(ColourMode mode) {
    switch (mode) {
        case ColourMode::kLineart:
            return "lineart";
        case ColourMode::kGray:
            return "gray";
        case ColourMode::kColor:
            return "color";
    }
    return "";
}

class PnmWriter : public ImageWriter {
  public:
    PnmWriter(std::FILE* file, const PageFormat& page) : file_(file), page_(page) {
        const char* magic = page.mode == ColourMode::kLineart ? "P4"
                            : page.mode == ColourMode::kGray  ? "P5"
                                                              : "P6";
        std::fprintf(file_, "%s\n%u %u\n", magic, page.width, page.height);
        if (page.mode != ColourMode::kLineart)
            std::fprintf(file_, "255\n");
    }
    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) override {
        // PBM and the library agree: packed rows, first pixel in bit 7, a set bit black.
        const size_t used = imageRowBytes();
        for (uint32_t y = 0; y < count; ++y) {
            if (std::fwrite(rows + size_t{y} * rowBytes, 1, used, file_) != used)
                return false;
        }
        return true;
    }
    bool finishPage() override { return true; }

  private:
    size_t imageRowBytes() const {
        switch (page_.mode) {
            case ColourMode::kLineart:
                return (size_t{page_.width} + 7) / 8;
            case ColourMode::kGray:
                return page_.width;
            case ColourMode::kColor:
                return size_t{page_.width} * 3;
        }
        return 0;
    }

    std::FILE* file_;
    PageFormat page_;
};

}  // namespace

bool formatSupported(FileFormat format, std::string& error) {
    if (format == FileFormat::kPng && !pngSupported()) {
        error = "this build writes no PNG (libpng was not found); use .pnm";
        return false;
    }
    if (format == FileFormat::kTiff && !tiffSupported()) {
        error = "this build writes no TIFF (libtiff was not found); use .pnm";
        return false;
    }
    return true;
}

bool formatFromName(const std::string& path, ColourMode mode, FileFormat& format,
                    std::string& error) {
    const std::string ext = lowerExtension(path);
    if (ext == ".png" || ext == ".tif" || ext == ".tiff") {
        format = ext == ".png" ? FileFormat::kPng : FileFormat::kTiff;
        return formatSupported(format, error);
    }
    struct Kind {
        const char* ext;
        ColourMode mode;
    };
    static constexpr Kind kKinds[] = {
        {".pbm", ColourMode::kLineart}, {".pgm", ColourMode::kGray}, {".ppm", ColourMode::kColor}};
    format = FileFormat::kPnm;
    if (ext == ".pnm")
        return true;
    for (const Kind& k : kKinds) {
        if (ext == k.ext) {
            if (k.mode == mode)
                return true;
            error = std::string("-o ") + path + ": a " + ext + " file holds " + modeName(k.mode) +
                    " pages, not " + modeName(mode) + " (use .pnm or --mode " + modeName(k.mode) +
                    ")";
            return false;
        }
    }
    error = "-o " + path +
            ": give a file ending in .png, .tif, .tiff, .pnm, .pbm, .pgm or .ppm, or --format";
    return false;
}

PageFile::PageFile(std::string path, FileFormat format, int pngLevel)
    : path_(std::move(path)), format_(format), pngLevel_(pngLevel) {}

PageFile::~PageFile() {
    writer_.reset();
    if (file_)
        std::fclose(file_);
}

std::string PageFile::writeError() const {
    return "cannot write " + shownName(path_) + ": " +
           (errno != 0 ? std::strerror(errno) : "the image library failed");
}

bool PageFile::begin(const PageFormat& page, std::string& error) {
    if (writer_) {
        if (!writer_->addPage(page)) {
            error = writeError();
            return false;
        }
        return true;
    }
    const bool tiff = format_ == FileFormat::kTiff;
    if (!target_.open(path_, tiff, error))
        return false;
    const std::string& written =
        target_.partPath().empty() ? target_.finalPath() : target_.partPath();
    if (tiff) {
        writer_ = makeTiffWriter(target_.takeDescriptor(), written, page, error);
        if (!writer_) {
            error = "cannot write " + shownName(path_) + ": " + error;
            return false;
        }
        return true;
    }
    file_ = streamOf(target_.takeDescriptor());
    if (!file_) {
        error = "cannot write " + written + ": " + std::strerror(errno);
        return false;
    }
    if (format_ == FileFormat::kPng) {
        writer_ = makePngWriter(file_, page, pngLevel_, error);
        if (!writer_) {
            error = "cannot write " + shownName(path_) + ": " + error;
            return false;
        }
    } else {
        writer_ = makePnmWriter(file_, page);
    }
    return true;
}

bool PageFile::writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes,
                         std::string& error) {
    errno = 0;
    if (!writer_->writeRows(rows, count, rowBytes) || (file_ && std::ferror(file_))) {
        error = writeError();
        return false;
    }
    return true;
}

bool PageFile::endPage(std::string& error) {
    errno = 0;
    if (!writer_->finishPage() || (file_ && std::ferror(file_))) {
        error = writeError();
        return false;
    }
    return true;
}

bool PageFile::commit(std::string& error) {
    errno = 0;
    const bool closedWriter = writer_ && writer_->close();
    writer_.reset();
    bool flushed = true, closed = true;
    if (file_) {
        flushed = std::fflush(file_) == 0 && !std::ferror(file_);
        closed = std::fclose(file_) == 0;
        file_ = nullptr;
    }
    if (!closedWriter || !flushed || !closed) {
        error = writeError();
        return false;
    }
    return target_.commit(error);
}

std::unique_ptr<ImageWriter> makePnmWriter(std::FILE* file, const PageFormat& page) {
    return std::make_unique<PnmWriter>(file, page);
}

}  // namespace kvarn_scan
