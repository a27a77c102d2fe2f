/*
 * Checks the gray and colour tile filters, which fill an output of a requested size by repeating
 * the source image across and down. Random sizes are compared with a modulo model of the
 * repetition, and one small case is traced by hand. Further tests cover sources that deliver too
 * little, a filter without a source, and reuse of the same source after uninitialize.
 */
#include "ipm/filters/tile.h"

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

// Byte b of output line y is byte b mod Ls of source line y mod Hs.
Image referenceTile(const Image& in, DWORD width, DWORD height, DWORD bpp) {
    Image out = Image::blank(width, height, bpp * width, bpp * width);
    for (DWORD y = 0; y < height; ++y) {
        // The repeat length is the source stride, not the pixel bytes, so padding is tiled as
        // well: a gray line of 5 pixels at stride 8 repeats after 8 bytes.
        for (DWORD b = 0; b < bpp * width; ++b)
            out.line(y)[b] = in.line(y % in.height)[b % in.stride];
    }
    return out;
}

template <class Filter>
void expectTileMatchesReference(PixelFormat format, DWORD bpp) {
    ReferenceCheck check;
    check.input = format;
    check.maxWidth = 30;
    check.maxHeight = 12;
    check.build = [bpp](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        // Both limits are inclusive. Width 0 gives lines of no bytes, and with sources up to 30 x
        // 12 the output may be a cut-off part as well as many repeats.
        const DWORD width = std::uniform_int_distribution<DWORD>(0, 100)(rng);
        const DWORD height = std::uniform_int_distribution<DWORD>(1, 40)(rng);
        auto filter = std::make_unique<Filter>();
        filter->setImageSource(&source);
        filter->setParameters(width, height);
        return FilterTrial{std::move(filter), referenceTile(in, width, height, bpp)};
    };
    kvarn::test::expectMatchesReference(check);
}

TEST(TileTest, GrayMatchesReference) {
    expectTileMatchesReference<CIpmTileG>(PixelFormat::kGray, 1);
}

TEST(TileTest, ColorMatchesReference) {
    expectTileMatchesReference<CIpmTileC>(PixelFormat::kColor, 3);
}

TEST(TileTest, WorkedExample) {
    // Two lines of 4 colour pixels (12 bytes) tiled to 10 x 5: the 12 bytes twice, then 6.
    Image in = Image::blank(PixelFormat::kColor, 4, 2);
    // The 24 bytes hold 1 to 24, all different, so a wrong line or offset cannot pass unnoticed.
    for (size_t i = 0; i < in.bytes.size(); ++i)
        in.bytes[i] = static_cast<BYTE>(i + 1);
    MemorySource source(in);
    CIpmTileC filter;
    filter.setImageSource(&source);
    filter.setParameters(10, 5);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(filter.getLineBufferSize(), 30u);
    const auto out = kvarn::test::pullLines(filter, {2, 3});
    ASSERT_EQ(out.size(), 150u);
    for (DWORD y = 0; y < 5; ++y) {
        // Output bytes 24 to 29 are source bytes 0 to 5, the cut-off third repeat.
        for (DWORD b = 0; b < 30; ++b)
            ASSERT_EQ(out[y * 30 + b], in.line(y % 2)[b % 12]) << y << " " << b;
    }
    EXPECT_EQ(source.requests(), std::vector<DWORD>{2});  // the whole image, once
}

TEST(TileTest, ShortOrEmptySourcesAreRefusedAndGiveNoLines) {
    MemorySource shortSource(Image::blank(PixelFormat::kGray, 4, 3));
    // The source reports S_OK but delivers 11 of its 4 x 3 = 12 bytes, so the filter has to check
    // the count as well as the status.
    shortSource.failLinesAt(0, S_OK, 11);
    // A height of 0 leaves no line to repeat.
    MemorySource empty(Image::blank(4, 0, 4, 4));
    for (MemorySource* source : {&shortSource, &empty}) {
        CIpmTileG filter;
        filter.setImageSource(source);
        filter.setParameters(8, 8);
        EXPECT_EQ(filter.initialize(), E_FAIL);
        BYTE out[8];
        // A nonzero start shows that the failing call itself clears the count.
        DWORD result = 9;
        EXPECT_EQ(filter.getLinesData(1, out, &result), E_FAIL);
        EXPECT_EQ(result, 0u);
    }
    CIpmTileG unconnected;
    EXPECT_EQ(unconnected.initialize(), E_POINTER);
    EXPECT_EQ(unconnected.uninitialize(), S_OK);
}

TEST(TileTest, KeepsItsSourceAndNeverCallsItFromTheDestructor) {
    auto source = std::make_unique<MemorySource>(Image::blank(PixelFormat::kGray, 3, 2));
    auto filter = std::make_unique<CIpmTileG>();
    filter->setImageSource(source.get());
    filter->setParameters(3, 2);
    ASSERT_EQ(filter->initialize(), S_OK);
    EXPECT_EQ(filter->uninitialize(), S_OK);
    EXPECT_EQ(filter->initialize(), S_OK);  // the same source, without setImageSource
    // One for each initialize of the filter: the second reached the same source, which
    // uninitialize had therefore kept.
    EXPECT_EQ(source->initializeCount(), 2);
    EXPECT_EQ(filter->uninitialize(), S_OK);
    // Deleting the source first leaves nothing for the filter to touch.
    source.reset();
    filter.reset();
}

}  // namespace
