#include <png.h>

#include <csetjmp>

#include "page_encoder.h"

namespace kvarn::escl {

namespace {

constexpr double kMetresPerInch = 0.0254;

// libpng reports errors by longjmp: every call into it runs behind this encoder's setjmp, in
// functions whose locals need no destructor.
class PngEncoder : public PageEncoder {
  public:
    PngEncoder(const PageFormat& page, std::string& out) : m_out(out) {
        m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
        if (m_png)
            m_info = png_create_info_struct(m_png);
        if (m_png && m_info)
            m_started = start(page);
    }
    ~PngEncoder() override { png_destroy_write_struct(&m_png, &m_info); }
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    bool started() const { return m_started; }
    const std::string& message() const override { return m_message; }

    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) override {
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        for (uint32_t y = 0; y < count; ++y)
            png_write_row(m_png, rows + size_t{y} * rowBytes);
        return true;
    }
    bool finish() override {
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        png_write_end(m_png, nullptr);
        return true;
    }

  private:
    bool start(const PageFormat& page) {
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        png_set_write_fn(m_png, this, onWrite, onFlush);
        // As kvarn-scan writes PNG by default: the UP filter alone and zlib level 3, a third of
        // libpng's adaptive choice per row for a file of nearly the same size on scanned pages.
        png_set_filter(m_png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_set_compression_level(m_png, 3);
        const int bits = page.mode == ColourMode::kBlackAndWhite1 ? 1 : 8;
        const int type = page.mode == ColourMode::kRgb24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(m_png, m_info, page.width, page.height, bits, type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_pHYs(m_png, m_info, perMetre(page.xResolution), perMetre(page.yResolution),
                     PNG_RESOLUTION_METER);
        png_write_info(m_png, m_info);
        // In PNG a 1-bit gray 0 is black; the library's set bits are dark.
        if (page.mode == ColourMode::kBlackAndWhite1)
            png_set_invert_mono(m_png);
        return true;
    }
    static png_uint_32 perMetre(uint32_t dpi) {
        return static_cast<png_uint_32>(dpi / kMetresPerInch + 0.5);
    }
    static void onWrite(png_structp png, png_bytep data, png_size_t size) {
        static_cast<PngEncoder*>(png_get_io_ptr(png))
            ->m_out.append(reinterpret_cast<const char*>(data), size);
    }
    static void onFlush(png_structp) {}
    static void onError(png_structp png, png_const_charp text) {
        static_cast<PngEncoder*>(png_get_error_ptr(png))->m_message = text;
        png_longjmp(png, 1);
    }
    static void onWarning(png_structp, png_const_charp) {}

    std::string& m_out;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    bool m_started = false;
    std::string m_message = "libpng could not start";
};

}  // namespace

std::unique_ptr<PageEncoder> makePngEncoder(const PageFormat& page, std::string& out,
                                            std::string& error) {
    auto encoder = std::make_unique<PngEncoder>(page, out);
    if (!encoder->started()) {
        error = encoder->message();
        return nullptr;
    }
    return encoder;
}

std::unique_ptr<PageEncoder> makeEncoder(DocumentFormat format, const PageFormat& page,
                                         std::string& out, std::string& error) {
    constexpr int kJpegQuality = 90;
    if (format == DocumentFormat::kJpeg)
        return makeJpegEncoder(page, kJpegQuality, out, error);
    return makePngEncoder(page, out, error);
}

}  // namespace kvarn::escl
