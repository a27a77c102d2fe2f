/*
 * Checks the margin-blanking filter against a slow model that decides on each byte or bit by
 * itself, then against small cases worked by hand. An image goes into a MemorySource, the filter
 * is connected to it, given its margins and initialized, and only then asked for lines. The other
 * tests cover margins that do not fit, sources that fail or are empty, and a read that fails
 * midway through use.
 */
#include "ipm/filters/void.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ipm/kit/filter_kit.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

// The fields stand in the order setParameters takes them after the mode, so a list such as {2, 3,
// 10, 5, 0} reads top, bottom, left, right, reverse.
struct Margins {
    LONG top, bottom, left, right;
    // Counts in bitonal mode only: 0 clears the margin bits, any other value sets them. Gray and
    // colour margins are 0xFF either way.
    BYTE reverse;
};

// Each byte (or bit) of the line buffer on its own: blank in the top and bottom lines, in the
// first `left` pixels and from pixel width - right to the end of the buffer. Without a right
// margin a bitonal line keeps the unused bits of its last pixel byte.
Image referenceVoid(const Image& in, LONG mode, const Margins& m) {
    Image out = Image::blank(in.width, in.height, in.stride, in.stride);
    out.bytes = in.bytes;
    // Signed 64-bit values keep w - m.right and h - m.bottom from wrapping around as DWORD
    // differences would.
    const int64_t w = in.width, h = in.height, stride = in.stride;
    for (int64_t y = 0; y < h; ++y) {
        const bool wholeLine = y < m.top || y >= h - m.bottom;
        BYTE* line = out.line(static_cast<DWORD>(y));
        if (mode == CIpmVoid::kBitonal) {
            for (int64_t p = 0; p < 8 * stride; ++p) {
                // With a right margin, blanking runs from w - right through the padding. Without
                // one it starts at the next byte boundary: 13 pixels give 16, so bits 13 to 15
                // stay and whole padding bytes are still blanked.
                const int64_t rightStart = m.right > 0 ? w - m.right : (w + 7) / 8 * 8;
                if (wholeLine || p < m.left || p >= rightStart) {
                    // Pixel 0 is the high bit of its byte: pixel 10 is 0x20 in byte 1.
                    const BYTE bit = static_cast<BYTE>(0x80 >> p % 8);
                    line[p / 8] =
                        static_cast<BYTE>(m.reverse ? line[p / 8] | bit : line[p / 8] & ~bit);
                }
            }
            continue;
        }
        const int64_t bpp = mode == CIpmVoid::kColor ? 3 : 1;
        const bool sides = mode == CIpmVoid::kGray || mode == CIpmVoid::kColor;
        for (int64_t b = 0; b < stride; ++b) {
            // The padding lies past bpp * w, so in gray and colour it turns 0xFF even when right
            // is 0. Unknown modes leave the sides and the padding alone.
            if (wholeLine || (sides && (b < bpp * m.left || b >= bpp * (w - m.right))))
                line[b] = 0xFF;
        }
    }
    return out;
}

TEST(VoidTest, MatchesReferenceInEveryColourMode) {
    const struct {
        PixelFormat format;
        LONG mode;
    } cases[] = {
        {PixelFormat::kBitonal, CIpmVoid::kBitonal},
        {PixelFormat::kGray, CIpmVoid::kGray},
        {PixelFormat::kColor, CIpmVoid::kColor},
        {PixelFormat::kGray, 7},  // unknown: top and bottom only
    };
    for (const auto& c : cases) {
        ReferenceCheck check;
        check.input = c.format;
        check.maxWidth = 90;
        check.build = [&](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
            // Margins inside the line (negative ones act as 0); left and right may overlap.
            const auto upTo = [&](int64_t n) {
                return static_cast<LONG>(std::uniform_int_distribution<int64_t>(-3, n)(rng));
            };
            // The left margin may run to the end of the line buffer, which in bitonal mode is 8
            // bits per stride byte; the right one is drawn up to the width.
            const int64_t pixels = c.mode == CIpmVoid::kBitonal ? 8 * in.stride : in.width;
            // A braced list is evaluated from left to right, so the random draws keep a fixed
            // order. Half the trials use reverse 0, the others 1 to 255.
            Margins m{upTo(in.height), upTo(in.height), upTo(pixels), upTo(in.width),
                      static_cast<BYTE>(rng() % 2 ? 0 : 1 + rng() % 255)};
            auto filter = std::make_unique<CIpmVoid>();
            filter->setImageSource(&source);
            filter->setParameters(c.mode, m.top, m.bottom, m.left, m.right, m.reverse);
            // Clamped only after the filter has received the raw values: the model sees 0 where
            // the filter saw -3, which proves that negative margins act as 0.
            for (LONG* v : {&m.top, &m.bottom, &m.left, &m.right})
                *v = std::max<LONG>(*v, 0);
            return FilterTrial{std::move(filter), referenceVoid(in, c.mode, m)};
        };
        SCOPED_TRACE(c.mode);
        kvarn::test::expectMatchesReference(check);
    }
}

// The lines of one image through the filter, in one call.
std::vector<BYTE> blank(const Image& in, LONG mode, const Margins& m, HRESULT* init = nullptr) {
    MemorySource source(in);
    CIpmVoid filter;
    filter.setImageSource(&source);
    filter.setParameters(mode, m.top, m.bottom, m.left, m.right, m.reverse);
    const HRESULT hr = filter.initialize();
    if (init)
        *init = hr;
    // A filter that failed to initialize is not asked for lines; the result is empty.
    if (hr != S_OK)
        return {};
    return kvarn::test::pullLines(filter, {in.height});
}

TEST(VoidTest, WorkedExamples) {
    // Gray 100 x 50, left 10, right 5, top 2, bottom 3.
    Image gray = Image::blank(PixelFormat::kGray, 100, 50);
    std::vector<BYTE> out = blank(gray, CIpmVoid::kGray, {2, 3, 10, 5, 0});
    for (DWORD y = 0; y < 50; ++y) {
        for (DWORD x = 0; x < 100; ++x) {
            // 47 is 50 - 3 and 95 is 100 - 5.
            const bool white = y < 2 || y >= 47 || x < 10 || x >= 95;
            ASSERT_EQ(out[y * 100 + x], white ? 0xFF : 0) << y << ", " << x;
        }
    }
    // Colour 100 pixels in 304 bytes, right 2: the last 10 bytes of every line.
    Image colour = Image::blank(100, 1, 300, 304);
    out = blank(colour, CIpmVoid::kColor, {0, 0, 0, 2, 0});
    // The margin starts at byte 3 * (100 - 2) = 294; its 10 bytes are two pixels of 3 bytes and 4
    // bytes of padding.
    EXPECT_EQ(std::count(out.begin(), out.begin() + 294, 0xFF), 0);
    EXPECT_EQ(std::count(out.begin() + 294, out.end(), 0xFF), 10);
    // Bitonal 13 pixels in 2 bytes, left 3, right 3: pixels 0-2 and 10-15 cleared.
    Image bits = Image::blank(13, 1, 2, 2);
    bits.bytes = {0xFF, 0xFF};
    // The right margin starts at 13 - 3 = 10, so byte 1 keeps only pixels 8 and 9, 0xC0. The
    // unused bits 13 to 15 are cleared with it.
    EXPECT_EQ(blank(bits, CIpmVoid::kBitonal, {0, 0, 3, 3, 0}), (std::vector<BYTE>{0x1F, 0xC0}));
    // Bitonal 16 pixels, right 3 and reverse: the 3 low bits of byte 1 set, nothing else.
    Image sixteen = Image::blank(16, 1, 2, 2);
    EXPECT_EQ(blank(sixteen, CIpmVoid::kBitonal, {0, 0, 0, 3, 1}), (std::vector<BYTE>{0, 0x07}));
}

// The left margin is limited by the line buffer, padding included: 12 gray pixels fit a stride of
// 12 although the width is 10. The right margin is limited by the width, so 11 of 10 is refused.
// In colour, left 5 needs 15 bytes of 12, and the huge right margin must not slip through by
// overflowing when multiplied by 3.
TEST(VoidTest, MarginsPastTheLineAreRefusedAndWriteNothing) {
    const struct {
        LONG mode;
        DWORD width, stride;
        Margins m;
        HRESULT expected;
    } cases[] = {
        {CIpmVoid::kGray, 10, 12, {0, 0, 12, 0, 0}, S_OK},  // exactly the line buffer
        {CIpmVoid::kGray, 10, 12, {0, 0, 13, 0, 0}, E_INVALIDARG},
        {CIpmVoid::kGray, 10, 12, {0, 0, 0, 11, 0}, E_INVALIDARG},
        {CIpmVoid::kColor, 4, 12, {0, 0, 5, 0, 0}, E_INVALIDARG},
        {CIpmVoid::kColor, 4, 12, {0, 0, 0, 0x7FFFFFFF, 0}, E_INVALIDARG},
        {CIpmVoid::kBitonal, 13, 2, {0, 0, 16, 0, 0}, S_OK},
        {CIpmVoid::kBitonal, 13, 2, {0, 0, 17, 0, 0}, E_INVALIDARG},  // a bit of a third byte
        {CIpmVoid::kBitonal, 13, 2, {0, 0, 0, 14, 0}, E_INVALIDARG},
        {7, 10, 10, {0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0}, S_OK},  // no side margins at all
    };
    for (const auto& c : cases) {
        Image in = Image::blank(c.width, 3, c.stride, c.stride);
        MemorySource source(in);
        CIpmVoid filter;
        filter.setImageSource(&source);
        filter.setParameters(c.mode, c.m.top, c.m.bottom, c.m.left, c.m.right, c.m.reverse);
        EXPECT_EQ(filter.initialize(), c.expected) << c.mode << " " << c.m.left << " " << c.m.right;
        if (c.expected != S_OK) {
            // The source was already initialized when the margins were refused, so the filter must
            // release it, exactly once.
            EXPECT_EQ(source.uninitializeCount(), 1);
        }
    }
}

TEST(VoidTest, SourceFailuresAndEmptySizes) {
    MemorySource failing(Image::blank(PixelFormat::kGray, 4, 4));
    failing.failInitialize(E_OUTOFMEMORY);
    CIpmVoid filter;
    filter.setImageSource(&failing);
    // The source's own code is not passed on: E_OUTOFMEMORY becomes E_FAIL.
    EXPECT_EQ(filter.initialize(), E_FAIL);

    for (Image empty :
         {Image::blank(0, 4, 4, 4), Image::blank(4, 0, 4, 4), Image::blank(4, 4, 0, 0)}) {
        MemorySource source(empty);
        CIpmVoid f;
        f.setImageSource(&source);
        EXPECT_EQ(f.initialize(), E_FAIL);
        // A zero width, height or stride is refused with the source released again.
        EXPECT_EQ(source.uninitializeCount(), 1);
    }
    CIpmVoid unconnected;
    // A null source is accepted here and reported only by initialize.
    EXPECT_EQ(unconnected.setImageSource(nullptr), S_OK);
    EXPECT_EQ(unconnected.initialize(), E_POINTER);
}

TEST(VoidTest, AFailedReadPassesTheLinesAndDoesNotMoveTheMargins) {
    Image in = Image::blank(PixelFormat::kGray, 4, 3);
    in.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    MemorySource source(in);
    source.failLinesAt(0, E_FAIL, 3);
    CIpmVoid filter;
    filter.setImageSource(&source);
    filter.setParameters(CIpmVoid::kGray, 1, 0, 0, 0, 0);
    ASSERT_EQ(filter.initialize(), S_OK);
    // 0x33 is neither a pixel of the image nor the margin's 0xFF, so a write during the failed
    // read would show.
    std::vector<BYTE> line(4, 0x33);
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(1, line.data(), &result), E_FAIL);
    // The count the source reported comes through even though the call failed.
    EXPECT_EQ(result, 3u);
    EXPECT_EQ(line, std::vector<BYTE>(4, 0x33));
    // The first line is still the top margin.
    EXPECT_EQ(filter.getLinesData(1, line.data(), &result), S_OK);
    EXPECT_EQ(line, std::vector<BYTE>(4, 0xFF));
    EXPECT_EQ(filter.getLinesData(1, line.data(), &result), S_OK);
    EXPECT_EQ(line, (std::vector<BYTE>{5, 6, 7, 8}));
}

}  // namespace
