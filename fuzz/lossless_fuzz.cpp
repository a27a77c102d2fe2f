// A lossless stream through CIpmLossLessJpeg, served one source line (the chunk size) a pull and
// cut short at random, against a model decoding the stream as one sequence of bits: per line 16
// bits skipped, per sample a category code of the fixed table and its extra bits, the error
// added to the prediction (128 / left at the first line of a 16-line strip, else the median edge
// detector), 255 - value out; then filling to 16 bits (16 more when there) and by 16 to 128.
// A strip starts at a whole byte. A stream that ends inside a line's samples, or a code of eight
// 1 bits, fails that call after the lines before it, and every later call; requests past the
// last line stop there. Width above 11,824, chan other than 1 and 3, and bitsPerPixel 1 are
// refused at initialize.
//
// Input: chan (choose), bitsPerPixel (choose), width, height and chunk size (16 bits each), then
// the stream. The pull sizes and the nLine splits come from a generator seeded with the input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ipm/filters/lossless_jpeg.h"
#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"
#include "kit/stream_source.h"

namespace {

using kvarn::fuzz::FuzzInput;
using kvarn::fuzz::SplitMix;
using kvarn::fuzz::StreamSource;
using kvarn::ipm::CIpmLossLessJpeg;

constexpr uint64_t kMaxCallBytes = 256 << 10;
constexpr uint64_t kMaxImageBytes = 4 << 20;

// The decoded image the filter should deliver, line by line, from the stream's bits.
class LosslessModel {
  public:
    LosslessModel(const std::vector<uint8_t>& stream, DWORD width, DWORD chan)
        : m_stream(stream),
          m_width(width),
          m_chan(chan),
          m_bits(uint64_t{stream.size()} * 8),
          m_rows{std::vector<int>(size_t{width} * chan), std::vector<int>(size_t{width} * chan)} {}

    // Decodes line `index` (called in order) into `out`; false when the stream ends or breaks
    // inside its samples.
    bool decodeLine(DWORD index, uint8_t* out) {
        if (index % 16 == 0)
            m_position = (m_position + 7) / 8 * 8;
        const bool first = index % 16 == 0;
        std::vector<int>& current = m_rows[index % 2];
        const std::vector<int>& previous = m_rows[1 - index % 2];
        const uint64_t start = m_position;
        if (!take(16))
            return false;
        for (DWORD j = 0; j < m_width; ++j) {
            for (DWORD c = 0; c < m_chan; ++c) {
                int error = 0;
                if (!sample(error))
                    return false;
                const size_t at = size_t{j} * m_chan + c;
                int predicted = 0;
                if (first) {
                    predicted = j == 0 ? 128 : current[at - m_chan];
                } else if (j == 0) {
                    predicted = previous[at];
                } else {
                    const int a = current[at - m_chan], b = previous[at], d = previous[at - m_chan];
                    predicted = d >= std::max(a, b)   ? std::min(a, b)
                                : d <= std::min(a, b) ? std::max(a, b)
                                                      : a + b - d;
                }
                current[at] = (predicted + error) & 0xFF;
                out[at] = static_cast<uint8_t>(255 - current[at]);
            }
        }
        const uint64_t used = m_position - start;
        if (!take(used % 16 == 0 ? 16 : 16 - used % 16))
            return true;
        do {
            if (!take(16))
                return true;
        } while ((m_position - start) % 128 != 0);
        return true;
    }

  private:
    uint32_t bit(uint64_t at) const {
        return at < m_bits ? uint32_t{m_stream[static_cast<size_t>(at / 8)]} >> (7 - at % 8) & 1u
                           : 0u;
    }
    uint32_t peek(uint64_t count) const {
        uint32_t v = 0;
        for (uint64_t i = 0; i < count; ++i)
            v = v << 1 | bit(m_position + i);
        return v;
    }
    // Consumes `count` bits; past the end nothing more is consumed, ever.
    bool take(uint64_t count) {
        if (m_position + count > m_bits) {
            m_position = m_bits;
            return false;
        }
        m_position += count;
        return true;
    }
    bool sample(int& error) {
        // 00, 01, 10: categories 0-2; 110 ... 11111110: 3-8.
        const uint32_t top = peek(8);
        int length = 0;
        int category = 0;
        if (top < 0xC0) {
            length = 2;
            category = static_cast<int>(top >> 6);
        } else {
            int ones = 0;
            while (ones < 8 && (top << ones & 0x80) != 0)
                ++ones;
            if (ones == 8)
                return false;
            length = category = ones + 1;
        }
        if (!take(static_cast<uint64_t>(length)))
            return false;
        if (category == 0) {
            error = 0;
            return true;
        }
        const auto v = static_cast<int>(peek(static_cast<uint64_t>(category)));
        if (!take(static_cast<uint64_t>(category)))
            return false;
        error = v >> (category - 1) ? v : v - ((1 << category) - 1);
        return true;
    }

    const std::vector<uint8_t>& m_stream;
    DWORD m_width;
    DWORD m_chan;
    uint64_t m_bits;
    uint64_t m_position = 0;
    std::vector<int> m_rows[2];
};

struct Setup {
    LONG chan;
    LONG bitsPerPixel;
    DWORD width;
    DWORD height;
    DWORD chunkSize;
};

bool refused(const Setup& s) {
    return (s.chan != 1 && s.chan != 3) || s.bitsPerPixel == 1 ||
           s.width > CIpmLossLessJpeg::kRowSamples;
}

// Pulls every line (and one call past them) in random nLine splits against the model.
void pullAndCompare(CIpmLossLessJpeg& filter, const std::vector<uint8_t>& stream, const Setup& s,
                    SplitMix& splits) {
    const DWORD lineSize = filter.getLineBufferSize();
    KVARN_FUZZ_CHECK(lineSize == (s.chan == 1 ? s.width : 3 * s.width),
                     "line size %u for width %u, chan %d", lineSize, s.width,
                     static_cast<int>(s.chan));
    // A chunk size of 0 makes every pull empty: the stream ends at once.
    const std::vector<uint8_t> served = s.chunkSize == 0 ? std::vector<uint8_t>() : stream;
    LosslessModel model(served, s.width, static_cast<DWORD>(s.chan));
    const uint64_t perCall = std::max<uint64_t>(1, kMaxCallBytes / std::max<DWORD>(lineSize, 1));
    std::vector<uint8_t> expected(lineSize);
    DWORD line = 0;
    bool failed = false;
    while (!failed) {
        const auto nLine = static_cast<DWORD>(1 + splits.below(perCall));
        const size_t bytes = size_t{nLine} * lineSize;
        std::unique_ptr<BYTE[]> buffer(new BYTE[std::max<size_t>(bytes, 1)]);
        DWORD result = 0xFFFFFFFF;
        const HRESULT hr = filter.getLinesData(nLine, buffer.get(), &result);
        DWORD good = 0;
        while (good < nLine && line + good < s.height) {
            if (!model.decodeLine(line + good, expected.data())) {
                failed = true;
                break;
            }
            KVARN_FUZZ_CHECK(lineSize == 0 || std::memcmp(buffer.get() + size_t{good} * lineSize,
                                                          expected.data(), lineSize) == 0,
                             "line %u differs from the model's", line + good);
            ++good;
        }
        KVARN_FUZZ_CHECK(hr == (failed ? E_FAIL : S_OK) && result == size_t{good} * lineSize,
                         "getLinesData(%u) at line %u answered 0x%08x, %u bytes; the model "
                         "has %u lines%s",
                         nLine, line, static_cast<unsigned>(hr), result, good,
                         failed ? " and a broken one" : "");
        line += good;
        if (line >= s.height && !failed)
            break;
    }
    if (failed) {
        BYTE byte = 0;
        DWORD result = 0xFFFFFFFF;
        KVARN_FUZZ_CHECK(filter.getLinesData(1, &byte, &result) == E_FAIL && result == 0,
                         "a call after a broken line was served");
    } else {
        std::unique_ptr<BYTE[]> buffer(new BYTE[std::max<DWORD>(lineSize, 1)]);
        DWORD result = 0xFFFFFFFF;
        KVARN_FUZZ_CHECK(filter.getLinesData(1, buffer.get(), &result) == S_OK && result == 0,
                         "a call past the last line gave lines");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Setup s{};
    s.chan = in.choose({1, 3, 1, 3, 2, 0});
    s.bitsPerPixel = in.choose({8, 24, 8, 24, 1});
    s.width = in.u16();
    s.height = in.u16();
    s.chunkSize = in.u16();
    const std::string_view rest = in.rest();
    const std::vector<uint8_t> stream(rest.begin(), rest.end());
    // Each line costs at least 2 bits a sample and 16 more, so the stream bounds the lines
    // decoded; the cap bounds the buffers of a stream of padding only.
    if (uint64_t{s.width} * 3 * std::min<uint64_t>(s.height, 8 * uint64_t{size} + 1) >
        kMaxImageBytes)
        return 0;
    SplitMix splits = SplitMix::fromBytes(data, size);
    StreamSource source(stream, {s.height, s.width, s.chunkSize}, splits, splits.below(2) == 0);
    CIpmLossLessJpeg filter;
    KVARN_FUZZ_CHECK(filter.setImageSource(&source) == S_OK &&
                         filter.setParameters(s.chan, s.bitsPerPixel) == S_OK,
                     "setImageSource or setParameters failed");
    const HRESULT hr = filter.initialize();
    KVARN_FUZZ_CHECK(hr == (refused(s) ? E_INVALIDARG : S_OK),
                     "initialize answered 0x%08x for chan %d, %d bits, width %u",
                     static_cast<unsigned>(hr), static_cast<int>(s.chan),
                     static_cast<int>(s.bitsPerPixel), s.width);
    if (hr == S_OK) {
        KVARN_FUZZ_CHECK(filter.getImageHeight() == s.height && filter.getImageWidth() == s.width,
                         "the sizes are not the source's");
        pullAndCompare(filter, stream, s, splits);
        // initialize starts the stream again.
        KVARN_FUZZ_CHECK(filter.initialize() == S_OK, "a second initialize failed");
        pullAndCompare(filter, stream, s, splits);
    } else {
        BYTE byte = 0;
        DWORD result = 0xFFFFFFFF;
        KVARN_FUZZ_CHECK(filter.getLinesData(1, &byte, &result) == E_FAIL && result == 0,
                         "a refused filter served lines");
    }
    KVARN_FUZZ_CHECK(filter.uninitialize() == S_OK, "uninitialize failed");
    return 0;
}
