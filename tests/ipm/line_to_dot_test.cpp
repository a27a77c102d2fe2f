#include "ipm/filters/line_to_dot.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "scale_reference.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

// Plane k of a line is byte k of each pixel.
Image referencePixels(const Image& in) {
    Image out = Image::blank(in.width, in.height, 3 * in.width, in.stride);
    for (DWORD y = 0; y < in.height; ++y) {
        for (DWORD j = 0; j < in.width; ++j) {
            for (DWORD k = 0; k < 3; ++k)
                out.line(y)[3 * j + k] = in.line(y)[k * in.width + j];
        }
    }
    return out;
}

Image referencePlanes(const Image& in) {
    Image out = Image::blank(in.width, in.height, 3 * in.width, in.stride);
    for (DWORD y = 0; y < in.height; ++y) {
        for (DWORD j = 0; j < in.width; ++j) {
            for (DWORD k = 0; k < 3; ++k)
                out.line(y)[k * in.width + j] = in.line(y)[3 * j + k];
        }
    }
    return out;
}

template <class Filter>
std::unique_ptr<Filter> planeFilter(IIpmImageSource& source) {
    auto filter = std::make_unique<Filter>();
    EXPECT_EQ(filter->setImageSource(&source), S_OK);
    EXPECT_EQ(filter->setParameters(), S_OK);
    return filter;
}

template <class Filter>
ReferenceCheck planeCheck(Image (*reference)(const Image&)) {
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.build = [reference](IIpmImageSource& source, const Image& in, std::mt19937&) {
        return FilterTrial{planeFilter<Filter>(source), reference(in)};
    };
    return check;
}

TEST(LineToDotTest, BothDirectionsMatchReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] {
        kvarn::test::expectMatchesReference(planeCheck<CIpmLineToDot>(referencePixels));
        kvarn::test::expectMatchesReference(planeCheck<CIpmDotToLine>(referencePlanes));
    });
}

TEST(LineToDotTest, ImagesOfSeveralBlocksMatchReference) {
    kvarn::test::forPortableAndBestCpuLevel([] {
        for (ReferenceCheck check : {planeCheck<CIpmLineToDot>(referencePixels),
                                     planeCheck<CIpmDotToLine>(referencePlanes)}) {
            check.minWidth = check.maxWidth = 1100;
            check.minHeight = check.maxHeight = 2000;
            check.trials = 1;
            kvarn::test::expectMatchesReference(check);
        }
    });
}

TEST(LineToDotTest, PlanesBecomePixelsAndBack) {
    Image planes = Image::blank(2, 1, 6, 6);
    planes.bytes = {10, 11, 20, 21, 30, 31};
    MemorySource source(planes);
    auto toPixels = planeFilter<CIpmLineToDot>(source);
    ASSERT_EQ(toPixels->initialize(), S_OK);
    const auto pixels = kvarn::test::pullLines(*toPixels, {1});
    EXPECT_EQ(pixels, (std::vector<BYTE>{10, 20, 30, 11, 21, 31}));

    Image dots = Image::blank(2, 1, 6, 6);
    dots.bytes = pixels;
    MemorySource dotSource(dots);
    auto toPlanes = planeFilter<CIpmDotToLine>(dotSource);
    ASSERT_EQ(toPlanes->initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(*toPlanes, {1}), planes.bytes);
}

TEST(LineToDotTest, PixelsToPlanesThenBackGivesTheSource) {
    std::mt19937 rng(1);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 1700, 700, 5100);
    MemorySource source(in);
    auto toPlanes = planeFilter<CIpmDotToLine>(source);
    auto toPixels = planeFilter<CIpmLineToDot>(*toPlanes);
    ASSERT_EQ(toPixels->initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(*toPixels, {5, 300, 395}), in.bytes);
}

// Blocks with 7,500-byte lines: 512,000 bytes for images of at most 6,144,000 bytes, 3,072,000
// above (planes to pixels); the whole image within 3,072,000 bytes, else blocks of that (pixels
// to planes).
TEST(LineToDotTest, BlockSizes) {
    EXPECT_EQ(CIpmLineToDot::blockLines(800, 7500), 68u);
    EXPECT_EQ(CIpmLineToDot::blockLines(3000, 7500), 409u);
    EXPECT_EQ(CIpmLineToDot::blockLines(1, 600000), 1u);
    EXPECT_EQ(CIpmDotToLine::blockLines(1000, 7500), 409u);
    EXPECT_EQ(CIpmDotToLine::blockLines(300, 7500), 300u);
    EXPECT_EQ(CIpmDotToLine::blockLines(0, 6), 1u);

    MemorySource source(Image::blank(2500, 1000, 7500, 7500));
    auto filter = planeFilter<CIpmDotToLine>(source);
    ASSERT_EQ(filter->initialize(), S_OK);
    HRESULT hr = E_FAIL;
    kvarn::test::pullLines(*filter, {1000}, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(source.requests(), (std::vector<DWORD>{409, 409, 182}));
}

TEST(LineToDotTest, ZeroLinesReadNothing) {
    MemorySource source(Image::blank(2, 4, 6, 6));
    auto filter = planeFilter<CIpmLineToDot>(source);
    ASSERT_EQ(filter->initialize(), S_OK);
    DWORD result = 77;
    EXPECT_EQ(filter->getLinesData(0, nullptr, &result), S_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(source.requests().empty());
}

// No source, lines too short for three planes, lines past the last one: each refused with a
// code instead of a crash, an overrun or a wait for lines that never come.
TEST(LineToDotTest, RefusesWhatItCannotServe) {
    CIpmLineToDot unconnected;
    EXPECT_EQ(unconnected.initialize(), E_POINTER);

    MemorySource shortLines(Image::blank(4, 2, 11, 11));
    auto refused = planeFilter<CIpmLineToDot>(shortLines);
    EXPECT_EQ(refused->initialize(), E_INVALIDARG);
    EXPECT_EQ(shortLines.uninitializeCount(), 1);

    std::mt19937 rng(3);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 3, 4, 9);
    MemorySource source(in);
    auto filter = planeFilter<CIpmDotToLine>(source);
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> out(6 * 9);
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(6, out.data(), &result), E_FAIL);
    EXPECT_EQ(result, 54u);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 36), referencePlanes(in).bytes);
    EXPECT_EQ(source.pastEndLines(), 0u);
}

TEST(LineToDotTest, SourceFailurePassesOnAndTheFilterRecovers) {
    std::mt19937 rng(5);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 2000, 300, 6000);
    MemorySource fresh(in);
    MemorySource source(in);
    source.failLinesAt(1, E_OUTOFMEMORY);
    auto filter = planeFilter<CIpmLineToDot>(source);
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> out(size_t{300} * 6000);
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(300, out.data(), &result), E_OUTOFMEMORY);
    EXPECT_EQ(result, 300u * 6000);
    EXPECT_EQ(filter->uninitialize(), S_OK);
    ASSERT_EQ(filter->setImageSource(&fresh), S_OK);
    ASSERT_EQ(filter->initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(*filter, {300}), referencePixels(in).bytes);
}

TEST(LineToDotTest, InitializeAgainForALargerImage) {
    std::mt19937 rng(7);
    const Image small = kvarn::test::randomImage(rng, PixelFormat::kColor, 1, 1, 3);
    const Image large = kvarn::test::randomImage(rng, PixelFormat::kColor, 50, 40, 150);
    MemorySource first(small), second(large);
    CIpmDotToLine filter;
    filter.setImageSource(&first);
    ASSERT_EQ(filter.initialize(), S_OK);
    filter.setImageSource(&second);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(filter, {40}), referencePlanes(large).bytes);
}

}  // namespace
