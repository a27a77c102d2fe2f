// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <vector>

#include "page_encoder.h"

namespace kvarn::escl {

namespace {

constexpr size_t kOutputBlock = 16 * 1024;

// libjpeg reports errors through error_exit: it longjmps back to the setjmp of the call that
// is running, in functions whose locals need no destructor.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// A destination that hands every full block to the caller's string.
struct Destination {
    jpeg_destination_mgr base;
    std::string* out;
    JOCTET block[kOutputBlock];
};

void onErrorExit(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void onOutputMessage(j_common_ptr) {}

void initDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    d->base.next_output_byte = d->block;
    d->base.free_in_buffer = kOutputBlock;
}

boolean emptyOutput(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    d->out->append(reinterpret_cast<const char*>(d->block), kOutputBlock);
    initDestination(info);
    return TRUE;
}

void termDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    d->out->append(reinterpret_cast<const char*>(d->block), kOutputBlock - d->base.free_in_buffer);
}

class JpegEncoder : public PageEncoder {
  public:
    JpegEncoder(const PageFormat& page, int quality, std::string& out) : m_mode(page.mode) {
        m_info.err = jpeg_std_error(&m_errors.base);
        m_errors.base.error_exit = onErrorExit;
        m_errors.base.output_message = onOutputMessage;
        m_destination.out = &out;
        m_destination.base.init_destination = initDestination;
        m_destination.base.empty_output_buffer = emptyOutput;
        m_destination.base.term_destination = termDestination;
        if (m_mode == ColourMode::kBlackAndWhite1)
            m_expanded.resize(page.width);
        m_started = start(page, quality);
    }
    ~JpegEncoder() override {
        if (m_created)
            jpeg_destroy_compress(&m_info);
    }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    bool started() const { return m_started; }
    const std::string& message() const override { return m_message; }

    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) override {
        for (uint32_t y = 0; y < count; ++y) {
            const uint8_t* row = rows + size_t{y} * rowBytes;
            if (m_mode == ColourMode::kBlackAndWhite1)
                row = expandBits(row);
            if (!writeRow(row))
                return false;
        }
        return true;
    }
    bool finish() override {
        if (setjmp(m_errors.jump))
            return failed();
        jpeg_finish_compress(&m_info);
        return true;
    }

  private:
    bool start(const PageFormat& page, int quality) {
        if (setjmp(m_errors.jump))
            return failed();
        jpeg_create_compress(&m_info);
        m_created = true;
        m_info.dest = &m_destination.base;
        m_info.image_width = page.width;
        m_info.image_height = page.height;
        m_info.input_components = page.mode == ColourMode::kRgb24 ? 3 : 1;
        m_info.in_color_space = page.mode == ColourMode::kRgb24 ? JCS_RGB : JCS_GRAYSCALE;
        jpeg_set_defaults(&m_info);
        jpeg_set_quality(&m_info, quality, TRUE);
        m_info.density_unit = 1;  // dots per inch
        m_info.X_density = static_cast<UINT16>(page.xResolution);
        m_info.Y_density = static_cast<UINT16>(page.yResolution);
        jpeg_start_compress(&m_info, TRUE);
        return true;
    }
    bool writeRow(const uint8_t* row) {
        if (setjmp(m_errors.jump))
            return failed();
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(row)};
        jpeg_write_scanlines(&m_info, rows, 1);
        return true;
    }
    // Lineart as gray: a set bit is dark.
    const uint8_t* expandBits(const uint8_t* row) {
        for (size_t x = 0; x < m_expanded.size(); ++x)
            m_expanded[x] = (row[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
        return m_expanded.data();
    }
    bool failed() {
        m_message = m_errors.message;
        return false;
    }

    ColourMode m_mode;
    jpeg_compress_struct m_info{};
    ErrorManager m_errors{};
    Destination m_destination{};
    std::vector<uint8_t> m_expanded;
    bool m_created = false;
    bool m_started = false;
    std::string m_message = "libjpeg could not start";
};

}  // namespace

std::unique_ptr<PageEncoder> makeJpegEncoder(const PageFormat& page, int quality, std::string& out,
                                             std::string& error) {
    auto encoder = std::make_unique<JpegEncoder>(page, quality, out);
    if (!encoder->started()) {
        error = encoder->message();
        return nullptr;
    }
    return encoder;
}

}  // namespace kvarn::escl
