// Writes the seed JPEG streams of the jpeg target into the folder given as its argument: small
// images of every kind the decoder takes (gray, colour with and without subsampling, restart
// markers, a large application segment, a cut stream) and a few it refuses (progressive,
// arithmetic-coded, CMYK). Built and run by make_seeds.py.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// Members are filled by position in main, so their order matters: a new one belongs at the end.
// The first three have no default, and a shorter list leaves the rest at theirs.
struct Options {
    int width, height, components;
    bool subsample = false;
    int restart = 0;
    bool progressive = false;
    bool arithmetic = false;
    size_t appBytes = 0;
    int quality = 75;
};

// Compresses a generated picture in memory. There is no failure result: the standard libjpeg error
// manager prints its message and exits the process.
std::vector<unsigned char> encode(const Options& o) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With out null the library allocates the buffer itself. The final address and size are stored
    // only by jpeg_finish_compress, and the buffer stays the caller's to free.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(o.width);
    c.image_height = static_cast<JDIMENSION>(o.height);
    c.input_components = o.components;
    // Must be set before jpeg_set_defaults, which derives the stored colour space and the sampling
    // factors from it.
    c.in_color_space = o.components == 1 ? JCS_GRAYSCALE : o.components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    // The defaults for RGB input store chroma at half resolution both ways; equal factors of 1
    // keep it full.
    if (o.components == 3 && !o.subsample) {
        for (int i = 0; i < c.num_components; ++i)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    c.restart_interval = static_cast<unsigned>(o.restart);
    c.arith_code = o.arithmetic ? TRUE : FALSE;
    if (o.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    if (o.appBytes) {
        std::vector<JOCTET> payload(o.appBytes);
        // Every 13th byte is 0xFF, the marker prefix, so a decoder has to skip the segment by its
        // length instead of searching for the next marker.
        for (size_t i = 0; i < o.appBytes; ++i)
            payload[i] = static_cast<JOCTET>(i % 13 == 0 ? 0xFF : i * 7);
        // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
        jpeg_write_marker(&c, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(o.appBytes));
    }
    std::vector<JSAMPLE> row(static_cast<size_t>(o.width * o.components));
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>(
                (i * 9 + c.next_scanline * 17 + (i * c.next_scanline) % 23) & 0xFF);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<unsigned char> stream(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return stream;
}

void write(const std::string& folder, const char* name, const std::vector<unsigned char>& bytes) {
    const std::string path = folder + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, because buffered bytes may fail only when flushed.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: jpeg_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    write(folder, "gray-16x16", encode({16, 16, 1}));
    write(folder, "gray-5x3", encode({5, 3, 1}));
    write(folder, "colour-17x9", encode({17, 9, 3}));
    write(folder, "colour-24x16-subsampled", encode({24, 16, 3, true}));
    write(folder, "colour-16x16-restart-1", encode({16, 16, 3, true, 1}));
    Options app{9, 9, 1};
    app.appBytes = 1500;
    write(folder, "gray-9x9-app-segment", encode(app));
    std::vector<unsigned char> cut = encode({32, 32, 1, false, 0, false, false, 0, 95});
    // Multiplies before dividing: 900 bytes become 600, losing the end-of-image marker.
    cut.resize(cut.size() * 2 / 3);
    write(folder, "gray-32x32-cut", cut);
    Options progressive{16, 8, 3, true};
    progressive.progressive = true;
    write(folder, "refused-progressive", encode(progressive));
    Options arithmetic{16, 8, 1};
    arithmetic.arithmetic = true;
    write(folder, "refused-arithmetic", encode(arithmetic));
    write(folder, "refused-cmyk", encode({8, 8, 4}));
    return 0;
}
