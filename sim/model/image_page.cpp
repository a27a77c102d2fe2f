// A test page from an image file, read a row at a time: PNM rows are found by their offset,
// PNG rows come in order (a row above the last one read opens the file again). Only the current
// row of the file is held.
#include <cstdio>
#include <cstring>
#include <vector>

#include "model/test_page.h"

#ifdef KVARN_SIM_PNG
#include <csetjmp>

#include <png.h>
#endif

namespace kvarn::sim {

namespace {

// Fills samples that fall outside the image, and those of a row that could not be read.
constexpr uint8_t kWhite = 255;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Rows of the file as RGB, in any order the format allows.
class RowReader {
  public:
    virtual ~RowReader() = default;
    // Writes 3 * width bytes to `rgb`, or answers false when the row cannot be read.
    virtual bool readRow(uint32_t row, uint8_t* rgb) = 0;
    // Set by open; ImagePage sizes its row buffer from `width`, so a reader is handed to it only
    // after open succeeded.
    uint32_t width = 0, height = 0;
};

// Binary PNM: P5 (gray) or P6 (RGB), values up to 255.
class PnmReader final : public RowReader {
  public:
    bool open(const std::string& path) {
        m_file.reset(std::fopen(path.c_str(), "rb"));
        if (!m_file)
            return false;
        char magic[3] = {};
        if (std::fread(magic, 1, 2, m_file.get()) != 2 || magic[0] != 'P' ||
            (magic[1] != '5' && magic[1] != '6')) {
            return false;
        }
        m_channels = magic[1] == '6' ? 3 : 1;
        uint32_t values[3] = {};
        for (uint32_t& value : values) {
            if (!number(value))
                return false;
        }
        width = values[0];
        height = values[1];
        if (width == 0 || height == 0 || values[2] == 0 || values[2] > 255)
            return false;
        m_data = std::ftell(m_file.get());  // one whitespace byte after maxval was read
        m_row.resize(size_t{width} * m_channels);
        return m_data > 0;
    }
    bool readRow(uint32_t row, uint8_t* rgb) override {
        // Rows have a fixed size, so any order works: with a 15-byte header and 640 RGB pixels per
        // row, row 2 starts at 15 + 2 * 1920 = 3855.
        const long offset = m_data + static_cast<long>(row) * static_cast<long>(m_row.size());
        if (std::fseek(m_file.get(), offset, SEEK_SET) != 0 ||
            std::fread(m_row.data(), 1, m_row.size(), m_file.get()) != m_row.size()) {
            return false;
        }
        for (uint32_t i = 0; i < width; ++i) {
            for (uint32_t c = 0; c < 3; ++c)
                rgb[3 * size_t{i} + c] = m_row[size_t{i} * m_channels + (m_channels == 3 ? c : 0)];
        }
        return true;
    }

  private:
    // A decimal header field after whitespace and comments, and the one whitespace byte after.
    bool number(uint32_t& value) {
        int c = std::fgetc(m_file.get());
        while (c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // The inner loop stops on the newline and the read after it steps over that; at the
            // end of the file both give EOF and the digit test fails.
            if (c == '#') {
                while (c != '\n' && c != EOF)
                    c = std::fgetc(m_file.get());
            }
            c = std::fgetc(m_file.get());
        }
        if (c < '0' || c > '9')
            return false;
        value = 0;
        while (c >= '0' && c <= '9') {
            // Tested before the multiplication, so the largest result is 1000000009, which fits 32
            // bits.
            if (value > 100000000)
                return false;
            value = value * 10 + static_cast<uint32_t>(c - '0');
            c = std::fgetc(m_file.get());
        }
        // The byte that ended the digits is already consumed, so after maxval the file stands on
        // the first pixel. Skipping further whitespace here would swallow pixel values such as 10
        // or 32.
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    File m_file;
    long m_data = 0;
    uint32_t m_channels = 1;
    std::vector<uint8_t> m_row;
};

#ifdef KVARN_SIM_PNG
// A PNG turned into 8-bit RGB rows by libpng's transformations; interlaced files are refused.
class PngReader final : public RowReader {
  public:
    ~PngReader() override { close(); }
    bool open(const std::string& path) {
        m_path = path;
        return start();
    }
    bool readRow(uint32_t row, uint8_t* rgb) override {
        // m_next is the row the decoder delivers next, and libpng cannot go back. Even the row
        // just read counts as passed, so asking for it again decodes from the top; ImagePage::load
        // avoids that by keeping its row.
        if (row < m_next) {
            close();
            if (!start())
                return false;
        }
        // Set again on every call: the jump target left by start() belongs to a function that has
        // returned.
        if (setjmp(png_jmpbuf(m_png))) {
            close();
            return false;
        }
        // Skipped rows must still be decoded. With m_next at 5 and row 8 wanted, rows 5 to 8 are
        // read over each other and m_next becomes 9.
        while (m_next <= row) {
            png_read_row(m_png, m_row.data(), nullptr);
            ++m_next;
        }
        std::memcpy(rgb, m_row.data(), m_row.size());
        return true;
    }

  private:
    // Opens the file and reads up to the first pixel row. A failure returns with the structures as
    // they are; close() releases whatever was created.
    bool start() {
        m_file.reset(std::fopen(m_path.c_str(), "rb"));
        if (!m_file)
            return false;
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        m_info = m_png ? png_create_info_struct(m_png) : nullptr;
        if (!m_info)
            return false;
        if (setjmp(png_jmpbuf(m_png)))
            return false;
        png_init_io(m_png, m_file.get());
        png_read_info(m_png, m_info);
        // Interlaced rows arrive over several passes, which the single pass in readRow cannot
        // assemble.
        if (png_get_interlace_type(m_png, m_info) != PNG_INTERLACE_NONE)
            return false;
        // Palette, low-depth gray, 16-bit and alpha inputs all become three bytes per pixel. The
        // requests must come before png_read_update_info, which makes the row size below reflect
        // them.
        png_set_expand(m_png);
        png_set_strip_16(m_png);
        png_set_strip_alpha(m_png);
        png_set_gray_to_rgb(m_png);
        png_read_update_info(m_png, m_info);
        width = png_get_image_width(m_png, m_info);
        height = png_get_image_height(m_png, m_info);
        // readRow copies a whole m_row into a buffer of 3 * width bytes, so any other row size is
        // refused.
        if (png_get_rowbytes(m_png, m_info) != 3 * size_t{width})
            return false;
        m_row.resize(3 * size_t{width});
        m_next = 0;
        return width > 0 && height > 0;
    }
    // Works on a half-built or already closed reader. The file goes last because libpng only
    // borrows the handle.
    void close() {
        if (m_png)
            png_destroy_read_struct(&m_png, m_info ? &m_info : nullptr, nullptr);
        m_png = nullptr;
        m_info = nullptr;
        m_file.reset();
    }

    std::string m_path;
    File m_file;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    std::vector<uint8_t> m_row;
    uint32_t m_next = 0;
};
#endif

// Folds only the text to lower case, so `suffix` must be lower case: ".PNG" matches ".png".
bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[text.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != suffix[i])
            return false;
    }
    return true;
}

// Nearest-neighbour sampling of the file's pixels, `dpi` per inch from the bed's top left.
class ImagePage final : public TestPage {
  public:
    ImagePage(std::unique_ptr<RowReader> reader, uint32_t dpi)
        : m_reader(std::move(reader)), m_dpi(dpi), m_row(3 * size_t{m_reader->width}) {}

    void sampleRow(uint32_t y, uint32_t x, uint32_t resolution, uint32_t count,
                   uint8_t* rgb) override {
        // `y` counts 1/1200 inch: at 300 dpi, y = 2400 is two inches down and gives row 600. The
        // product is taken in 64 bits and the division rounds down.
        const uint64_t row = uint64_t{y} * m_dpi / 1200;
        // The height test comes first, so the reader is never asked for a row past the end.
        const bool inside = row < m_reader->height && load(static_cast<uint32_t>(row));
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t column = uint64_t{sampleAt(x, resolution, i)} * m_dpi / 1200;
            uint8_t* out = rgb + 3 * size_t{i};
            if (inside && column < m_reader->width)
                std::memcpy(out, &m_row[3 * column], 3);
            else
                std::memset(out, kWhite, 3);
        }
    }

  private:
    // Neighbouring lines often fall on one file row (at 300 dpi, y = 0 to 3 all give row 0), so
    // the last row is kept. After a failed read m_loaded is false and the buffer does not pass for
    // a cached row.
    bool load(uint32_t row) {
        if (m_loaded && m_loadedRow == row)
            return true;
        m_loaded = m_reader->readRow(row, m_row.data());
        m_loadedRow = row;
        return m_loaded;
    }

    // Must stay declared before m_row, whose initializer reads the width through it.
    std::unique_ptr<RowReader> m_reader;
    uint32_t m_dpi;
    std::vector<uint8_t> m_row;
    bool m_loaded = false;
    uint32_t m_loadedRow = 0;
};

}  // namespace

std::unique_ptr<TestPage> openImagePage(const std::string& path, uint32_t dpi) {
    if (dpi == 0)
        return nullptr;
    std::unique_ptr<RowReader> reader;
#ifdef KVARN_SIM_PNG
    if (endsWith(path, ".png")) {
        auto png = std::make_unique<PngReader>();
        if (png->open(path))
            reader = std::move(png);
    }
#endif
    // A ".png" name is never tried as PNM, so it gives null when PNG support is not built in or
    // the file does not open. Any other name is judged by its PNM header alone.
    if (!reader && !endsWith(path, ".png")) {
        auto pnm = std::make_unique<PnmReader>();
        if (pnm->open(path))
            reader = std::move(pnm);
    }
    if (!reader)
        return nullptr;
    return std::make_unique<ImagePage>(std::move(reader), dpi);
}

}  // namespace kvarn::sim
