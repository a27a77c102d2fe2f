// TIFF through libtiff: CCITT G4 for lineart, Deflate for gray and colour, one directory a page,
// written a row at a time.
#include "image_writer.h"

#ifdef KVARN_SCAN_HAVE_TIFF
#include <tiffio.h>

#include <cstdarg>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#endif

namespace kvarn::scan_tool {

#ifdef KVARN_SCAN_HAVE_TIFF

namespace {

// libtiff's messages would go to stderr by themselves; the tool reports the failure itself.
void quiet(const char*, const char*, va_list) {}

class TiffWriter : public ImageWriter {
  public:
    explicit TiffWriter(TIFF* tiff) : m_tiff(tiff) {}
    ~TiffWriter() override {
        if (m_tiff)
            TIFFClose(m_tiff);
    }
    TiffWriter(const TiffWriter&) = delete;
    TiffWriter& operator=(const TiffWriter&) = delete;

    bool startPage(const PageFormat& page) {
        const bool lineart = page.mode == ColourMode::kLineart;
        const bool colour = page.mode == ColourMode::kColor;
        // Lineart as the library delivers it: a set bit is dark, which is TIFF's min-is-white.
        const uint16_t photometric = lineart  ? PHOTOMETRIC_MINISWHITE
                                     : colour ? PHOTOMETRIC_RGB
                                              : PHOTOMETRIC_MINISBLACK;
        bool ok = TIFFSetField(m_tiff, TIFFTAG_IMAGEWIDTH, page.width) &&
                  TIFFSetField(m_tiff, TIFFTAG_IMAGELENGTH, page.height) &&
                  TIFFSetField(m_tiff, TIFFTAG_BITSPERSAMPLE, lineart ? 1 : 8) &&
                  TIFFSetField(m_tiff, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1) &&
                  TIFFSetField(m_tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(m_tiff, TIFFTAG_PHOTOMETRIC, photometric) &&
                  TIFFSetField(m_tiff, TIFFTAG_COMPRESSION,
                               lineart ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE) &&
                  TIFFSetField(m_tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
                  TIFFSetField(m_tiff, TIFFTAG_XRESOLUTION, static_cast<float>(page.dpiX)) &&
                  TIFFSetField(m_tiff, TIFFTAG_YRESOLUTION, static_cast<float>(page.dpiY)) &&
                  TIFFSetField(m_tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                  TIFFSetField(m_tiff, TIFFTAG_PAGENUMBER, m_pages, 0);
        if (ok && !lineart)
            ok = TIFFSetField(m_tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (ok)
            ok = TIFFSetField(m_tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(m_tiff, 0));
        m_row = 0;
        ++m_pages;
        return ok;
    }

    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) override {
        for (uint32_t y = 0; y < count; ++y) {
            // libtiff may encode in place, so each row goes through the writer's own copy.
            m_line.assign(rows + size_t{y} * rowBytes, rows + size_t{y + 1} * rowBytes);
            if (TIFFWriteScanline(m_tiff, m_line.data(), m_row++, 0) != 1)
                return false;
        }
        return true;
    }
    bool finishPage() override { return TIFFWriteDirectory(m_tiff) == 1; }
    bool addPage(const PageFormat& page) override { return startPage(page); }
    bool close() override {
        TIFF* tiff = m_tiff;
        m_tiff = nullptr;
        const bool flushed = TIFFFlush(tiff) == 1;
        TIFFClose(tiff);
        return flushed;
    }

  private:
    TIFF* m_tiff;
    uint32_t m_row = 0;
    uint16_t m_pages = 0;
    std::vector<uint8_t> m_line;
};

}  // namespace

bool tiffSupported() {
    return true;
}

std::unique_ptr<ImageWriter> makeTiffWriter(int fd, const std::string& path, const PageFormat& page,
                                            std::string& error) {
    TIFFSetErrorHandler(quiet);
    TIFFSetWarningHandler(quiet);
#ifdef _WIN32
    // libtiff's Windows build takes handles, not descriptors: the file is opened again by name.
    _close(fd);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
#else
    TIFF* tiff = TIFFFdOpen(fd, path.c_str(), "w");
    if (!tiff)
        close(fd);
#endif
    if (!tiff) {
        error = "libtiff cannot create " + path;
        return nullptr;
    }
    auto writer = std::make_unique<TiffWriter>(tiff);
    if (!writer->startPage(page)) {
        error = "libtiff cannot start the page";
        return nullptr;
    }
    return writer;
}

#else

bool tiffSupported() {
    return false;
}

std::unique_ptr<ImageWriter> makeTiffWriter(int, const std::string&, const PageFormat&,
                                            std::string& error) {
    error = "this build writes no TIFF";
    return nullptr;
}

#endif

}  // namespace kvarn::scan_tool
