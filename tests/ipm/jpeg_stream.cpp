/*
 * Makes JPEG streams in memory with libjpeg's compressor and decodes them back to packed lines for
 * comparison. An image from smoothImage goes through encodeJpeg, and decodeJpeg turns the stream
 * into the reference lines. scanDataStart walks the segments of such a stream so that a test can
 * damage a chosen place.
 */
#include "ipm/jpeg_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace kvarn::test {

std::vector<BYTE> encodeJpeg(const Image& image, PixelFormat format, const JpegOptions& options) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates this buffer and may replace it as the stream grows, so out and size are
    // final only after jpeg_finish_compress. It is the caller's to release, hence the copy and the
    // free below.
    jpeg_mem_dest(&c, &out, &size);
    const bool colour = format == PixelFormat::kColor;
    c.image_width = image.width;
    c.image_height = image.height;
    c.input_components = options.cmyk ? 4 : colour ? 3 : 1;
    c.in_color_space = options.cmyk ? JCS_CMYK : colour ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults follow in_color_space and reset sampling, restart interval and coding mode, so
    // the colour space is set before this call and those options after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, options.quality, TRUE);
    if (colour && !options.cmyk && !options.subsample) {
        for (int i = 0; i < c.num_components; ++i)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    c.restart_interval = static_cast<unsigned>(options.restartInterval);
    c.arith_code = options.arithmetic ? TRUE : FALSE;
    if (options.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // libjpeg takes extra markers only between jpeg_start_compress and the first scanline.
    for (size_t n : options.appSegments) {
        std::vector<JOCTET> payload(n);
        for (size_t i = 0; i < n; ++i)
            payload[i] = static_cast<JOCTET>(i * 7 + 0xFF * (i % 13 == 0));  // 0xFF bytes too
        jpeg_write_marker(&c, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(n));
    }
    std::vector<BYTE> row(size_t{image.width} * 4);
    while (c.next_scanline < c.image_height) {
        const BYTE* line = image.line(c.next_scanline);
        JSAMPROW rows[1] = {const_cast<BYTE*>(line)};
        if (options.cmyk) {
            for (DWORD x = 0; x < image.width; ++x) {
                for (DWORD k = 0; k < 3; ++k)
                    row[4 * x + k] = line[3 * x + k];
                row[4 * x + 3] = 0;
            }
            rows[0] = row.data();
        }
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<BYTE> stream(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return stream;
}

Image decodeJpeg(const std::vector<BYTE>& stream) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    // The standard error manager exits the process on a fatal error, so the stream must be one
    // libjpeg can decode.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    const DWORD row = d.output_width * static_cast<DWORD>(d.output_components);
    Image image = Image::blank(d.output_width, d.output_height, row, row);
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[1] = {image.line(d.output_scanline)};
        jpeg_read_scanlines(&d, rows, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return image;
}

Image smoothImage(std::mt19937& rng, PixelFormat format, DWORD width, DWORD height) {
    Image image = Image::blank(format, width, height);
    const DWORD bpp = format == PixelFormat::kColor ? 3 : 1;
    const int fx = static_cast<int>(rng() % 7 + 1), fy = static_cast<int>(rng() % 5 + 1);
    for (DWORD y = 0; y < height; ++y) {
        for (DWORD x = 0; x < width; ++x) {
            for (DWORD k = 0; k < bpp; ++k) {
                // A slope across and down plus noise of 0 to 23, wrapping at 256: a sum of 260
                // becomes 4. One random number is drawn for each sample, so an image's size
                // affects the images made after it.
                const unsigned v = (x * static_cast<unsigned>(fx) + y * static_cast<unsigned>(fy) +
                                    k * 60 + (rng() % 24)) %
                                   256;
                image.line(y)[x * bpp + k] = static_cast<BYTE>(v);
            }
        }
    }
    return image;
}

size_t scanDataStart(const std::vector<BYTE>& stream) {
    for (size_t i = 2; i + 3 < stream.size();) {
        if (stream[i] != 0xFF)
            return 0;
        // The big-endian length counts its own two bytes but not the marker's, so a segment at 2
        // with length 16 ends at 20.
        const size_t length = size_t{stream[i + 2]} << 8 | stream[i + 3];
        if (stream[i + 1] == 0xDA)
            return i + 2 + length;
        i += 2 + length;
    }
    return 0;
}

}  // namespace kvarn::test
