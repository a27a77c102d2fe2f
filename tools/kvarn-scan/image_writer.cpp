#include "image_writer.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kvarn::scan_tool {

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
    PnmWriter(std::FILE* file, const PageFormat& page) : m_file(file), m_page(page) {
        const char* magic = page.mode == ColourMode::kLineart ? "P4"
                            : page.mode == ColourMode::kGray  ? "P5"
                                                              : "P6";
        std::fprintf(m_file, "%s\n%u %u\n", magic, page.width, page.height);
        if (page.mode != ColourMode::kLineart)
            std::fprintf(m_file, "255\n");
    }
    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) override {
        // PBM and the library agree: packed rows, first pixel in bit 7, a set bit black.
        const size_t used = imageRowBytes();
        for (uint32_t y = 0; y < count; ++y) {
            if (std::fwrite(rows + size_t{y} * rowBytes, 1, used, m_file) != used)
                return false;
        }
        return true;
    }
    bool finishPage() override { return true; }

  private:
    size_t imageRowBytes() const {
        switch (m_page.mode) {
            case ColourMode::kLineart:
                return (size_t{m_page.width} + 7) / 8;
            case ColourMode::kGray:
                return m_page.width;
            case ColourMode::kColor:
                return size_t{m_page.width} * 3;
        }
        return 0;
    }

    std::FILE* m_file;
    PageFormat m_page;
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
    : m_path(std::move(path)), m_format(format), m_pngLevel(pngLevel) {}

PageFile::~PageFile() {
    m_writer.reset();
    if (m_file)
        std::fclose(m_file);
}

std::string PageFile::writeError() const {
    return "cannot write " + shownName(m_path) + ": " +
           (errno != 0 ? std::strerror(errno) : "the image library failed");
}

bool PageFile::begin(const PageFormat& page, std::string& error) {
    if (m_writer) {
        if (!m_writer->addPage(page)) {
            error = writeError();
            return false;
        }
        return true;
    }
    const bool tiff = m_format == FileFormat::kTiff;
    if (!m_target.open(m_path, tiff, error))
        return false;
    const std::string& written =
        m_target.partPath().empty() ? m_target.finalPath() : m_target.partPath();
    if (tiff) {
        m_writer = makeTiffWriter(m_target.takeDescriptor(), written, page, error);
        if (!m_writer) {
            error = "cannot write " + shownName(m_path) + ": " + error;
            return false;
        }
        return true;
    }
    m_file = streamOf(m_target.takeDescriptor());
    if (!m_file) {
        error = "cannot write " + written + ": " + std::strerror(errno);
        return false;
    }
    if (m_format == FileFormat::kPng) {
        m_writer = makePngWriter(m_file, page, m_pngLevel, error);
        if (!m_writer) {
            error = "cannot write " + shownName(m_path) + ": " + error;
            return false;
        }
    } else {
        m_writer = makePnmWriter(m_file, page);
    }
    return true;
}

bool PageFile::writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes,
                         std::string& error) {
    errno = 0;
    if (!m_writer->writeRows(rows, count, rowBytes) || (m_file && std::ferror(m_file))) {
        error = writeError();
        return false;
    }
    return true;
}

bool PageFile::endPage(std::string& error) {
    errno = 0;
    if (!m_writer->finishPage() || (m_file && std::ferror(m_file))) {
        error = writeError();
        return false;
    }
    return true;
}

bool PageFile::commit(std::string& error) {
    errno = 0;
    const bool closedWriter = m_writer && m_writer->close();
    m_writer.reset();
    bool flushed = true, closed = true;
    if (m_file) {
        flushed = std::fflush(m_file) == 0 && !std::ferror(m_file);
        closed = std::fclose(m_file) == 0;
        m_file = nullptr;
    }
    if (!closedWriter || !flushed || !closed) {
        error = writeError();
        return false;
    }
    return m_target.commit(error);
}

std::unique_ptr<ImageWriter> makePnmWriter(std::FILE* file, const PageFormat& page) {
    return std::make_unique<PnmWriter>(file, page);
}

}  // namespace kvarn::scan_tool
