#include "image_writer.h"

#ifdef KVARN_SCAN_HAVE_PNG
#include <png.h>

#include <csetjmp>
#include <vector>
#endif

namespace kvarn::scan_tool {

#ifdef KVARN_SCAN_HAVE_PNG

namespace {

constexpr double kMetresPerInch = 0.0254;

// libpng reports errors by longjmp: every call into it runs behind this writer's setjmp.
class PngWriter : public ImageWriter {
  public:
    PngWriter(std::FILE* file, const PageFormat& page, int level) : m_page(page) {
        m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
        if (m_png)
            m_info = png_create_info_struct(m_png);
        if (!m_png || !m_info)
            return;
        if (setjmp(png_jmpbuf(m_png)))
            return;
        png_init_io(m_png, file);
        // UP alone costs a third of libpng's adaptive choice per row; a scanned page's rows are
        // much like the row above. At the levels asked for small files (7 to 9) the adaptive
        // filters give a few per cent more.
        png_set_filter(m_png, PNG_FILTER_TYPE_BASE, level >= 7 ? PNG_ALL_FILTERS : PNG_FILTER_UP);
        png_set_compression_level(m_png, level);
        const int bits = page.mode == ColourMode::kLineart ? 1 : 8;
        const int type = page.mode == ColourMode::kColor ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(m_png, m_info, page.width, page.height, bits, type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_pHYs(m_png, m_info, perMetre(page.dpiX), perMetre(page.dpiY), PNG_RESOLUTION_METER);
        png_write_info(m_png, m_info);
        // In PNG a 1-bit gray 0 is black; the library's set bits are dark.
        if (page.mode == ColourMode::kLineart)
            png_set_invert_mono(m_png);
        m_started = true;
    }
    ~PngWriter() override { png_destroy_write_struct(&m_png, &m_info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool started() const { return m_started; }
    const std::string& message() const { return m_message; }

    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) override {
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        for (uint32_t y = 0; y < count; ++y)
            png_write_row(m_png, rows + size_t{y} * rowBytes);
        return true;
    }
    bool finishPage() override {
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        png_write_end(m_png, nullptr);
        return true;
    }

  private:
    static png_uint_32 perMetre(uint32_t dpi) {
        return static_cast<png_uint_32>(dpi / kMetresPerInch + 0.5);
    }
    static void onError(png_structp png, png_const_charp text) {
        static_cast<PngWriter*>(png_get_error_ptr(png))->m_message = text;
        png_longjmp(png, 1);
    }
    static void onWarning(png_structp, png_const_charp) {}

    PageFormat m_page;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    bool m_started = false;
    std::string m_message = "libpng could not start";
};

}  // namespace

bool pngSupported() {
    return true;
}

std::unique_ptr<ImageWriter> makePngWriter(std::FILE* file, const PageFormat& page, int level,
                                           std::string& error) {
    auto writer = std::make_unique<PngWriter>(file, page, level);
    if (!writer->started()) {
        error = writer->message();
        return nullptr;
    }
    return writer;
}

#else

bool pngSupported() {
    return false;
}

std::unique_ptr<ImageWriter> makePngWriter(std::FILE*, const PageFormat&, int, std::string& error) {
    error = "this build writes no PNG";
    return nullptr;
}

#endif

}  // namespace kvarn::scan_tool
