// JPEG decoding of a 300 dpi letter page: CIpmJpeg pulling a quality-85 stream from memory in
// 2048-byte runs, beside libjpeg-turbo decoding the same stream from memory with its own API.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "page_bench.h"

#include "ipm/filters/jpeg.h"

#include <jpeglib.h>

namespace {

using namespace kvarn::ipm;
using namespace kvarn::bench;

// Something like a scanned page: a paper tone, soft shading, lines of dark strokes and a photo
// block, so that the stream has the size and content of a real one.
std::vector<BYTE> pageImage(int components) {
    std::vector<BYTE> page(size_t{kWidth} * kHeight * static_cast<size_t>(components));
    // A small noise table is enough because each lookup wraps at 4096. randomBytes seeds its
    // generator with a constant, so every call builds the same page and both decoders get
    // identical streams.
    std::vector<BYTE> noise = randomBytes(4096);
    for (DWORD y = 0; y < kHeight; ++y) {
        for (DWORD x = 0; x < kWidth; ++x) {
            // Paper tone: 235 plus a diagonal ramp of 0 to 7, less noise of 0 to 5, which keeps
            // the background between 230 and 242.
            int v = 235 + static_cast<int>((x + y) % 64) / 8 - noise[(x * 7 + y * 13) % 4096] % 6;
            // Text fills the first 22 rows of every 50, inside side margins.
            const bool textLine = y % 50 < 22 && x > 200 && x < 2350;
            // Dividing x by 3 and y by 4 holds the pattern over several pixels, which gives
            // strokes instead of single dots. Remainders 0 to 2 of 11 turn dark, with values from
            // 30 to 69.
            if (textLine && (x / 3 + y / 4 + noise[(x / 9 + y) % 4096]) % 11 < 3)
                v = 30 + noise[(x + y * 3) % 4096] % 40;
            const bool photo = x > 300 && x < 1500 && y > 2000 && y < 2900;
            for (int k = 0; k < components; ++k) {
                // In the photo block each component climbs at its own rate and wraps at 256: x =
                // 400, y = 2100, k = 1 gives 800 + 4200 = 5000, stored as 136. Elsewhere each
                // further component is 10 darker, so 240 becomes 240, 230, 220.
                int c = photo ? static_cast<int>((x * static_cast<DWORD>(k + 1) + y * 2) % 256) : v - 10 * k;
                page[(size_t{y} * kWidth + x) * static_cast<size_t>(components) +
                     static_cast<size_t>(k)] = static_cast<BYTE>(c < 0     ? 0
                                                                 : c > 255 ? 255
                                                                           : c);
            }
        }
    }
    return page;
}

std::vector<BYTE> pageStream(int components) {
    const std::vector<BYTE> page = pageImage(components);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before the compressor is created, since creation itself
    // can report errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the output itself and enlarges it as
    // needed. The caller owns the result, hence the free after the copy below.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so that is set first. The quality follows because the
    // defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row[1] = {const_cast<BYTE*>(page.data()) +
                           size_t{c.next_scanline} * kWidth * static_cast<size_t>(components)};
        jpeg_write_scanlines(&c, row, 1);
    }
    // Finishing flushes the last bytes and settles out and size, so the copy must come after it.
    jpeg_finish_compress(&c);
    std::vector<BYTE> stream(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return stream;
}

// The compressed stream in byte mode, 2048 bytes a pull at most (what CIpmJpeg asks).
class StreamSource final : public IIpmImageSource {
  public:
    // The stream is held by reference and must outlive this source.
    StreamSource(const std::vector<BYTE>& stream, DWORD lineSize)
        : m_stream(stream), m_lineSize(lineSize) {}
    HRESULT initialize() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return kHeight; }
    DWORD getImageWidth() override { return kWidth; }
    DWORD getLineBufferSize() override { return m_lineSize; }
    HRESULT getLinesData(DWORD, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        // *lpdwResult carries the room in the buffer on entry and the bytes delivered on return.
        // The line count is ignored. Once the stream is used up, the call returns S_OK with 0
        // bytes.
        const size_t n = std::min<size_t>(*lpdwResult, m_stream.size() - m_next);
        std::memcpy(pImageBuffer, m_stream.data() + m_next, n);
        m_next += n;
        *lpdwResult = static_cast<DWORD>(n);
        return S_OK;
    }

  private:
    const std::vector<BYTE>& m_stream;
    DWORD m_lineSize;
    size_t m_next = 0;
};

template <int kComponents>
void BM_CIpmJpeg(benchmark::State& state) {
    // Static, so the compression runs once per component count even though the library may call
    // this function several times while it settles the iteration count.
    static const std::vector<BYTE> stream = pageStream(kComponents);
    const DWORD lineSize = kWidth * kComponents;
    StreamSource source(stream, lineSize);
    std::vector<BYTE> page(size_t{lineSize} * kHeight);
    CIpmJpeg jpeg;
    for (auto _ : state) {
        // Set-up and teardown are timed on purpose: the libjpeg-turbo loop also creates and
        // destroys its decompressor for each page.
        jpeg.setImageSource(&source);
        jpeg.initialize();
        pullPage(jpeg, page);
        jpeg.uninitialize();
    }
    // The rate counts compressed bytes, not decoded pixels, in both decoders' benchmarks.
    reportInput(state, stream.size());
}
BENCHMARK(BM_CIpmJpeg<3>)->Name("CIpmJpeg/colour")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CIpmJpeg<1>)->Name("CIpmJpeg/gray")->Unit(benchmark::kMillisecond);

template <int kComponents>
void BM_LibjpegTurbo(benchmark::State& state) {
    static const std::vector<BYTE> stream = pageStream(kComponents);
    const size_t lineSize = size_t{kWidth} * kComponents;
    std::vector<BYTE> page(lineSize * kHeight);
    for (auto _ : state) {
        jpeg_decompress_struct d{};
        jpeg_error_mgr err{};
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
        jpeg_read_header(&d, TRUE);
        // output_height is valid from this call on, and the loop below depends on it.
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            // Each read advances output_scanline, so the next row lands directly behind the last
            // one in the page.
            JSAMPROW row[1] = {page.data() + d.output_scanline * lineSize};
            jpeg_read_scanlines(&d, row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    reportInput(state, stream.size());
}
BENCHMARK(BM_LibjpegTurbo<3>)->Name("libjpeg-turbo/colour")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegTurbo<1>)->Name("libjpeg-turbo/gray")->Unit(benchmark::kMillisecond);

}  // namespace
