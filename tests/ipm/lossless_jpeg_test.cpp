#include "ipm/filters/lossless_jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ipm/kit/filter_kit.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

// Bits written most significant first.
class BitWriter {
  public:
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            putBit(value >> i & 1);
    }
    void putBits(const std::string& bits) {
        for (char c : bits) {
            if (c == '0' || c == '1')
                putBit(c == '1');
        }
    }
    size_t bits() const { return bits_; }
    const std::vector<BYTE>& bytes() const { return bytes_; }

  private:
    void putBit(bool bit) {
        if (bits_ % 8 == 0)
            bytes_.push_back(0);
        if (bit)
            bytes_.back() |= static_cast<BYTE>(0x80 >> bits_ % 8);
        ++bits_;
    }
    std::vector<BYTE> bytes_;
    size_t bits_ = 0;
};

// One coded line around its sample codes: 16 bits first, then zeros to the next 16 bits (16
// when there already) and 16 at a time to a multiple of 128.
template <class Samples>
void putLine(BitWriter& w, Samples samples) {
    const size_t start = w.bits();
    w.put(0, 16);
    samples();
    const size_t used = (w.bits() - start) % 16;
    w.put(0, used == 0 ? 16 : static_cast<int>(16 - used));
    do {
        w.put(0, 16);
    } while ((w.bits() - start) % 128 != 0);
}

// A prediction error as its category code and extra bits.
void putError(BitWriter& w, int error) {
    int n = 0;
    while ((1 << n) <= std::abs(error))
        ++n;
    static const char* const kCodes[] = {"00",    "01",     "10",      "110",     "1110",
                                         "11110", "111110", "1111110", "11111110"};
    w.putBits(kCodes[n]);
    if (n > 0)
        w.put(static_cast<uint32_t>(error > 0 ? error : error + (1 << n) - 1), n);
}

struct Encoded {
    std::vector<BYTE> stream;
    std::vector<size_t> samplesEnd;  // per line: the bit after its last sample code
};

// The encoder of the format: each sample (255 - the output byte) predicted from the decoded
// neighbours, 128 and the left neighbour in the first line of every 16, the line above at the
// start of the others, else the median edge detector; the error the smallest modulo 256.
Encoded encode(const Image& out, int chan) {
    BitWriter w;
    Encoded result;
    const int width = static_cast<int>(out.width);
    const auto value = [&](int y, int j, int c) {
        return 255 - out.line(static_cast<DWORD>(y))[j * chan + c];
    };
    for (int y = 0; y < static_cast<int>(out.height); ++y) {
        putLine(w, [&] {
            for (int j = 0; j < width; ++j) {
                for (int c = 0; c < chan; ++c) {
                    int predicted = 0;
                    if (y % 16 == 0) {
                        predicted = j == 0 ? 128 : value(y, j - 1, c);
                    } else if (j == 0) {
                        predicted = value(y - 1, 0, c);
                    } else {
                        const int a = value(y, j - 1, c), b = value(y - 1, j, c),
                                  d = value(y - 1, j - 1, c);
                        predicted = d >= std::max(a, b)   ? std::min(a, b)
                                    : d <= std::min(a, b) ? std::max(a, b)
                                                          : a + b - d;
                    }
                    int error = (value(y, j, c) - predicted + 256) % 256;
                    putError(w, error > 127 ? error - 256 : error);
                }
            }
            result.samplesEnd.push_back(w.bits());
        });
    }
    result.stream = w.bytes();
    return result;
}

// A first stage that reports the decoded image's sizes and serves the stream in pieces of its
// line buffer size, then nothing.
class StreamSource final : public IIpmImageSource {
  public:
    StreamSource(std::vector<BYTE> stream, DWORD width, DWORD height, DWORD chunk)
        : stream_(std::move(stream)), width_(width), height_(height), chunk_(chunk) {}
    HRESULT initialize() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return height_; }
    DWORD getImageWidth() override { return width_; }
    DWORD getLineBufferSize() override { return chunk_; }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        EXPECT_EQ(nLine, 1u);
        const size_t count = std::min<size_t>(chunk_, stream_.size() - next_);
        std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(next_), count, pImageBuffer);
        next_ += count;
        *lpdwResult = static_cast<DWORD>(count);
        return S_OK;
    }

  private:
    std::vector<BYTE> stream_;
    DWORD width_, height_, chunk_;
    size_t next_ = 0;
};

// The decoder with its stream source, as one stage for the kit.
class Decoder final : public IIpmImageSource {
  public:
    Decoder(std::vector<BYTE> stream, DWORD width, DWORD height, DWORD chunk, LONG chan)
        : source_(std::move(stream), width, height, chunk) {
        filter_.setImageSource(&source_);
        filter_.setParameters(chan, chan == 1 ? 8 : 24);
    }
    HRESULT initialize() override { return filter_.initialize(); }
    HRESULT uninitialize() override { return filter_.uninitialize(); }
    DWORD getImageHeight() override { return filter_.getImageHeight(); }
    DWORD getImageWidth() override { return filter_.getImageWidth(); }
    DWORD getLineBufferSize() override { return filter_.getLineBufferSize(); }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        return filter_.getLinesData(nLine, pImageBuffer, lpdwResult);
    }

  private:
    StreamSource source_;
    CIpmLossLessJpeg filter_;
};

// The pixel bytes of an image, lines packed.
Image packed(const Image& in) {
    Image out = Image::blank(in.width, in.height, in.rowBytes, in.rowBytes);
    for (DWORD y = 0; y < in.height; ++y)
        std::copy_n(in.line(y), in.rowBytes, out.line(y));
    return out;
}

TEST(LossLessJpegTest, DecodesWhatTheEncoderMadeInAnyChunkSize) {
    for (const auto& [format, chan] :
         {std::pair{PixelFormat::kGray, 1}, std::pair{PixelFormat::kColor, 3}}) {
        ReferenceCheck check;
        check.input = format;
        check.maxHeight = 50;
        check.trials = 100;
        check.build = [chan](IIpmImageSource&, const Image& in, std::mt19937& rng) {
            const Image image = packed(in);
            const DWORD chunk = std::uniform_int_distribution<DWORD>(1, 70)(rng);
            return FilterTrial{std::make_unique<Decoder>(encode(image, chan).stream, image.width,
                                                         image.height, chunk, chan),
                               image};
        };
        SCOPED_TRACE(chan);
        kvarn::test::expectMatchesReference(check);
    }
}

// One line or more from hand-written sample codes, chan 1.
std::vector<BYTE> decodeLines(const std::vector<std::string>& lines, DWORD width,
                              HRESULT* hr = nullptr) {
    BitWriter w;
    for (const std::string& codes : lines)
        putLine(w, [&] { w.putBits(codes); });
    StreamSource source(w.bytes(), width, static_cast<DWORD>(lines.size()), 5);
    CIpmLossLessJpeg filter;
    filter.setImageSource(&source);
    filter.setParameters(1, 8);
    EXPECT_EQ(filter.initialize(), S_OK);
    std::vector<BYTE> out(width * lines.size());
    DWORD result = 0;
    const HRESULT got = filter.getLinesData(static_cast<DWORD>(lines.size()), out.data(), &result);
    if (hr)
        *hr = got;
    else
        EXPECT_EQ(got, S_OK);
    out.resize(result);
    return out;
}

TEST(LossLessJpegTest, WorkedExamples) {
    // Category 0 throughout the first line: 128 everywhere, 127 out.
    EXPECT_EQ(decodeLines({"00 00 00 00"}, 4), std::vector<BYTE>(4, 127));
    // 110 then 010 is 2 - 7 = -5; 110 then 110 is +6: 128 - 5 = 123, then 123 + 6 = 129.
    EXPECT_EQ(decodeLines({"110 010  110 110"}, 2), (std::vector<BYTE>{132, 126}));
    // The median edge detector with a = 10, b = 20 and d = 15, 25 or 5: line 0 is d, b; line 1
    // starts with a (predicted from the d above it) and adds nothing to the prediction.
    const struct {
        const char* line0;
        const char* line1start;
        int d;
        int predicted;
    } median[] = {
        {"1111110 0001110  110 101", "110 010", 15, 15},    // a + b - d
        {"1111110 0011000  110 010", "1110 0000", 25, 10},  // d above both: the smaller
        {"1111110 0000100  1110 1111", "110 101", 5, 20},   // d below both: the larger
    };
    for (const auto& m : median) {
        const auto out = decodeLines({m.line0, std::string(m.line1start) + " 00"}, 2);
        EXPECT_EQ(out, (std::vector<BYTE>{static_cast<BYTE>(255 - m.d), 255 - 20, 255 - 10,
                                          static_cast<BYTE>(255 - m.predicted)}))
            << m.d;
    }
    // Line 16 starts a new strip: 128 again, not the 144 above it.
    std::vector<std::string> strip(17, "01 1");
    strip[16] = "00";
    const auto lines = decodeLines(strip, 1);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[15], 255 - 144);
    EXPECT_EQ(lines[16], 127);
}

TEST(LossLessJpegTest, ALineIsAWholeNumberOfSixteenByteBlocks) {
    // Three samples of category 0: 16 + 6 bits, to 32, then to 128: 16 bytes.
    BitWriter w;
    putLine(w, [&] { w.putBits("00 00 00"); });
    EXPECT_EQ(w.bytes().size(), 16u);
    const auto one = encode(Image::blank(PixelFormat::kGray, 3, 2), 1);
    EXPECT_EQ(one.stream.size(), 32u);
}

TEST(LossLessJpegTest, TruncatedAndCorruptStreamsFailAfterTheLinesThatDecoded) {
    std::mt19937 rng(21);
    const Image image = packed(kvarn::test::randomImage(rng, PixelFormat::kGray, 9, 40, 9));
    const Encoded full = encode(image, 1);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{17}, full.stream.size() / 2,
                       full.stream.size() - 9, full.stream.size() - 1, full.stream.size()}) {
        // Lines whose every sample code lies before the cut decode; the rest do not.
        const auto whole =
            static_cast<DWORD>(std::count_if(full.samplesEnd.begin(), full.samplesEnd.end(),
                                             [&](size_t end) { return end <= 8 * cut; }));
        std::vector<BYTE> stream(full.stream.begin(), full.stream.begin() + static_cast<long>(cut));
        for (DWORD piece : {40u, 7u}) {
            StreamSource source(stream, 9, 40, 13);
            CIpmLossLessJpeg filter;
            filter.setImageSource(&source);
            filter.setParameters(1, 8);
            ASSERT_EQ(filter.initialize(), S_OK);
            std::vector<BYTE> out(9 * 40, 0xEE);
            DWORD done = 0, result = 0;
            HRESULT hr = S_OK;
            while (hr == S_OK && done < 40) {
                hr = filter.getLinesData(piece, out.data() + 9 * done, &result);
                done += result / 9;
            }
            EXPECT_EQ(done, whole) << cut << " " << piece;
            EXPECT_EQ(hr, whole == 40 ? S_OK : E_FAIL) << cut << " " << piece;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 9 * whole, image.bytes.begin()));
            // Once failed, it stays failed.
            if (hr != S_OK) {
                EXPECT_EQ(filter.getLinesData(1, out.data(), &result), E_FAIL);
                EXPECT_EQ(result, 0u);
            }
        }
    }
    // A source that fails ends the stream with its own code.
    {
        kvarn::test::MemorySource failing(Image::blank(9, 40, 16, 16));
        failing.failLinesAt(0, E_OUTOFMEMORY);
        CIpmLossLessJpeg filter;
        filter.setImageSource(&failing);
        filter.setParameters(1, 8);
        ASSERT_EQ(filter.initialize(), S_OK);
        std::vector<BYTE> out(9);
        DWORD result = 7;
        EXPECT_EQ(filter.getLinesData(1, out.data(), &result), E_OUTOFMEMORY);
        EXPECT_EQ(result, 0u);
    }
    // Eight 1 bits are no code: decoding stops in that line.
    HRESULT hr = S_OK;
    EXPECT_EQ(decodeLines({"00 00", "00 11111111", "00 00"}, 2, &hr).size(), 2u);
    EXPECT_EQ(hr, E_FAIL);
}

TEST(LossLessJpegTest, ParametersAndWidthsBeyondTheRowBuffersAreRefused) {
    const struct {
        DWORD width;
        LONG chan, bitsPerPixel;
        HRESULT expected;
    } cases[] = {
        {CIpmLossLessJpeg::kRowSamples, 3, 24, S_OK},
        {CIpmLossLessJpeg::kRowSamples + 1, 1, 8, E_INVALIDARG},
        {100, 2, 8, E_INVALIDARG},
        {100, 0, 8, E_INVALIDARG},
        {100, 1, 1, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        Image image = Image::blank(c.width, 1, c.width * static_cast<DWORD>(c.chan),
                                   c.width * static_cast<DWORD>(c.chan));
        StreamSource source(c.expected == S_OK ? encode(image, c.chan).stream : std::vector<BYTE>{},
                            c.width, 1, 64);
        CIpmLossLessJpeg filter;
        filter.setImageSource(&source);
        filter.setParameters(c.chan, c.bitsPerPixel);
        EXPECT_EQ(filter.initialize(), c.expected) << c.width << " " << c.chan;
        std::vector<BYTE> out(size_t{3} * c.width);
        DWORD result = 0;
        EXPECT_EQ(filter.getLinesData(1, out.data(), &result), c.expected == S_OK ? S_OK : E_FAIL);
        if (c.expected == S_OK) {
            EXPECT_EQ(out, std::vector<BYTE>(out.size(), 0));  // the blank image coded
        }
    }
    CIpmLossLessJpeg unconnected;
    EXPECT_EQ(unconnected.initialize(), E_POINTER);
    EXPECT_EQ(unconnected.uninitialize(), S_OK);
}

TEST(LossLessJpegTest, InitializeAgainStartsTheStreamOverWithItsNewChunkSize) {
    std::mt19937 rng(8);
    const Image image = packed(kvarn::test::randomImage(rng, PixelFormat::kColor, 5, 20, 15));
    const auto stream = encode(image, 3).stream;
    StreamSource small(stream, 5, 20, 3), large(stream, 5, 20, 200);
    CIpmLossLessJpeg filter;
    filter.setImageSource(&small);
    filter.setParameters(3, 24);
    ASSERT_EQ(filter.initialize(), S_OK);
    kvarn::test::pullLines(filter, {4});
    filter.setImageSource(&large);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(filter, {20}), image.bytes);
    // Asking for more lines than are left stops at the last line.
    DWORD result = 7;
    BYTE line[15];
    EXPECT_EQ(filter.getLinesData(1, line, &result), S_OK);
    EXPECT_EQ(result, 0u);
    // The source stays after uninitialize: initialize again decodes from the start.
    EXPECT_EQ(filter.uninitialize(), S_OK);
    ASSERT_EQ(filter.initialize(), S_OK);
    auto again = kvarn::test::pullLines(filter, {25});
    again.resize(image.bytes.size());
    EXPECT_EQ(again, image.bytes);
}

}  // namespace
