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

namespace kvarn_scan {

#ifdef KVARN_SCAN_HAVE_TIFF

namespace {

// libtiff's messages would go to stderr by themselves; the tool reports the failure itself.
void quiet(const char*, const char*, va_list) {}

class TiffWriter : public ImageWriter {
  public:
    explicit TiffWriter(TIFF* tiff) : tiff_(tiff) {}
    ~TiffWriter() override {
        if (tiff_)
            TIFFClose(tiff_);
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
        bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, page.width) &&
                  TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, page.height) &&
                  TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, lineart ? 1 : 8) &&
                  TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1) &&
                  TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric) &&
                  TIFFSetField(tiff_, TIFFTAG_COMPRESSION,
                               lineart ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE) &&
                  TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
                  TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(page.dpiX)) &&
                  TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(page.dpiY)) &&
                  TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                  TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, pages_, 0);
        if (ok && !lineart)
            ok = TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (ok)
            ok = TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        row_ = 0;
        ++pages_;
        return ok;
    }

    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) override {
        for (uint32_t y = 0; y < count; ++y) {
            // libtiff may encode in place, so each row goes through the writer's own copy.
            line_.assign(rows + size_t{y} * rowBytes, rows + size_t{y + 1} * rowBytes);
            if (TIFFWriteScanline(tiff_, line_.data(), row_++, 0) != 1)
                return false;
        }
        return true;
    }
    bool finishPage() override { return TIFFWriteDirectory(tiff_) == 1; }
    bool addPage(const PageFormat& page) override { return startPage(page); }
    bool close() override {
        TIFF* tiff = tiff_;
        tiff_ = nullptr;
        const bool flushed = TIFFFlush(tiff) == 1;
        TIFFClose(tiff);
        return flushed;
    }

  private:
    TIFF* tiff_;
    uint32_t row_ = 0;
    uint16_t pages_ = 0;
    std::vector<uint8_t> line_;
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

}  // namespace kvarn_scan
