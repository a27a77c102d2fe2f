#include "ipm/filters/line_gap.h"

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
using kvarn::test::uniformIn;

// Output line y: red of source line y, green of y + G / 2, blue of y + G.
Image referenceDegap(const Image& in, DWORD gap) {
    Image out = Image::blank(in.width, in.height - gap, 3 * in.width, in.stride);
    for (DWORD y = 0; y < out.height; ++y) {
        for (DWORD x = 0; x < in.width; ++x) {
            out.line(y)[3 * x] = in.line(y)[3 * x];
            out.line(y)[3 * x + 1] = in.line(y + gap / 2)[3 * x + 1];
            out.line(y)[3 * x + 2] = in.line(y + gap)[3 * x + 2];
        }
    }
    return out;
}

// Output line y: red of source line y, green of y - G / 2, blue of y - G; 0 where there is none.
Image referenceMakeGap(const Image& in, DWORD gap) {
    Image out = Image::blank(in.width, in.height + gap, 3 * in.width, in.stride);
    auto sample = [&](int64_t y, DWORD byte) -> BYTE {
        return y >= 0 && y < in.height ? in.line(static_cast<DWORD>(y))[byte] : 0;
    };
    for (DWORD y = 0; y < out.height; ++y) {
        for (DWORD x = 0; x < in.width; ++x) {
            out.line(y)[3 * x] = sample(y, 3 * x);
            out.line(y)[3 * x + 1] = sample(int64_t{y} - gap / 2, 3 * x + 1);
            out.line(y)[3 * x + 2] = sample(int64_t{y} - gap, 3 * x + 2);
        }
    }
    return out;
}

template <class Filter>
std::unique_ptr<Filter> gapFilter(IIpmImageSource& source, DWORD gap) {
    auto filter = std::make_unique<Filter>();
    EXPECT_EQ(filter->setImageSource(&source), S_OK);
    EXPECT_EQ(filter->setParameters(gap), S_OK);
    return filter;
}

ReferenceCheck degapCheck() {
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.maxHeight = 60;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        const DWORD gap = uniformIn(rng, 0, std::min<DWORD>(in.height - 1, 24));
        return FilterTrial{gapFilter<CIpmLineGap>(source, gap), referenceDegap(in, gap)};
    };
    return check;
}

ReferenceCheck makeGapCheck() {
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.maxHeight = 60;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        const DWORD gap = uniformIn(rng, 0, 24);
        return FilterTrial{gapFilter<CIpmLineGapMake>(source, gap), referenceMakeGap(in, gap)};
    };
    return check;
}

TEST(LineGapTest, RemovingTheGapMatchesReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] { kvarn::test::expectMatchesReference(degapCheck()); });
}

TEST(LineGapTest, MakingTheGapMatchesReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] { kvarn::test::expectMatchesReference(makeGapCheck()); });
}

// Images of several blocks come out right across the block boundaries. With 7,500-byte lines a
// block to remove a gap of 8 is G + 409 lines, and one to make it 409 lines.
TEST(LineGapTest, ImagesOfSeveralBlocks) {
    kvarn::test::forPortableAndBestCpuLevel([] {
        for (ReferenceCheck check : {degapCheck(), makeGapCheck()}) {
            check.minWidth = check.maxWidth = 1100;
            check.minHeight = check.maxHeight = 1000;
            check.trials = 1;
            kvarn::test::expectMatchesReference(check);
        }
    });
    std::vector<DWORD> degapReads(11, 409);
    degapReads.front() = 417;
    degapReads.back() = 102;
    MemorySource source(Image::blank(2500, 4200, 7500, 7500));
    auto degap = gapFilter<CIpmLineGap>(source, 8);
    ASSERT_EQ(degap->initialize(), S_OK);
    HRESULT hr = E_FAIL;
    kvarn::test::pullLines(*degap, {4192}, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(source.requests(), degapReads);

    std::vector<DWORD> makeReads(11, 409);
    makeReads.back() = 110;
    MemorySource makeSource(Image::blank(2500, 4200, 7500, 7500));
    auto make = gapFilter<CIpmLineGapMake>(makeSource, 8);
    ASSERT_EQ(make->initialize(), S_OK);
    kvarn::test::pullLines(*make, {4208}, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(makeSource.requests(), makeReads);
}

// A gap of 0 copies the source in blocks of a tenth of it plus one, at least 10 lines.
TEST(LineGapTest, NoGapCopiesTheSource) {
    std::mt19937 rng(2);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 5, 200, 15);
    MemorySource source(in);
    auto filter = gapFilter<CIpmLineGap>(source, 0);
    ASSERT_EQ(filter->initialize(), S_OK);
    EXPECT_EQ(filter->getImageHeight(), 200u);
    EXPECT_EQ(kvarn::test::pullLines(*filter, {200}), in.bytes);
    EXPECT_EQ(source.requests().front(), 21u);
}

TEST(LineGapTest, MakingThenRemovingTheSameGapGivesTheSourceBack) {
    std::mt19937 rng(4);
    struct Case {
        DWORD width, height, gap;
    };
    for (const Case& c : {Case{7, 30, 7}, Case{2500, 900, 8}, Case{3, 5, 4}}) {
        const Image in =
            kvarn::test::randomImage(rng, PixelFormat::kColor, c.width, c.height, 3 * c.width);
        MemorySource source(in);
        auto make = gapFilter<CIpmLineGapMake>(source, c.gap);
        auto degap = gapFilter<CIpmLineGap>(*make, c.gap);
        ASSERT_EQ(degap->initialize(), S_OK);
        EXPECT_EQ(degap->getImageHeight(), c.height);
        EXPECT_EQ(kvarn::test::pullLines(*degap, {1, c.height / 2, c.height - 1 - c.height / 2}),
                  in.bytes)
            << c.width << " x " << c.height << ", gap " << c.gap;
    }
}

// G = 4: line 0 has only red; lines H ... H + 3 are the carried lines, and asking past them
// repeats them.
TEST(LineGapTest, MadeGapEndsWithTheCarriedLinesAgainAndAgain) {
    std::mt19937 rng(8);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 4, 6, 12);
    const Image expected = referenceMakeGap(in, 4);
    MemorySource source(in);
    auto make = gapFilter<CIpmLineGapMake>(source, 4);
    ASSERT_EQ(make->initialize(), S_OK);
    const auto out = kvarn::test::pullLines(*make, {10, 4, 3});
    ASSERT_EQ(out.size(), 17u * 12);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 120), expected.bytes);
    for (size_t i = 120; i < out.size(); ++i)
        EXPECT_EQ(out[i], expected.bytes[72 + (i - 120) % 48]) << i;
}

// Sizes the filters cannot work with: a gap that leaves no line, lines too short for their
// pixels.
TEST(LineGapTest, RefusesSizesItCannotWorkWith) {
    struct Case {
        DWORD width, height, stride, gap;
    };
    for (const Case& c : {Case{4, 8, 12, 8}, Case{4, 8, 12, 9}, Case{4, 8, 11, 2}}) {
        MemorySource source(Image::blank(c.width, c.height, c.stride, c.stride));
        auto filter = gapFilter<CIpmLineGap>(source, c.gap);
        EXPECT_EQ(filter->initialize(), E_INVALIDARG);
        EXPECT_EQ(source.uninitializeCount(), 1);
        BYTE line[16];
        DWORD result = 0;
        EXPECT_EQ(filter->getLinesData(1, line, &result), E_FAIL);
    }
    MemorySource shortLines(Image::blank(4, 8, 11, 11));
    EXPECT_EQ(gapFilter<CIpmLineGapMake>(shortLines, 2)->initialize(), E_INVALIDARG);
}

// Past the last line the request is served as far as it goes, then refused (it used to wait
// for lines that never come).
TEST(LineGapTest, LinesPastTheHeightAreRefused) {
    std::mt19937 rng(9);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 3, 12, 9);
    const Image expected = referenceDegap(in, 2);
    MemorySource source(in);
    auto filter = gapFilter<CIpmLineGap>(source, 2);
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> out(12 * 9, 0xEE);
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(12, out.data(), &result), E_FAIL);
    EXPECT_EQ(result, 108u);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 90), expected.bytes);
    EXPECT_EQ(filter->getLinesData(1, out.data(), &result), E_FAIL);
    EXPECT_EQ(source.pastEndLines(), 0u);

    MemorySource makeSource(in);
    auto make = gapFilter<CIpmLineGapMake>(makeSource, 0);
    ASSERT_EQ(make->initialize(), S_OK);
    EXPECT_EQ(make->getLinesData(13, out.data(), &result), E_FAIL);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 108), in.bytes);
}

// A source that fails on a later block: its code, the full byte count; the filter works again
// after uninitialize and a new source.
TEST(LineGapTest, SourceFailurePassesOnAndTheFilterRecovers) {
    std::mt19937 rng(10);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 2000, 600, 6000);
    for (bool making : {false, true}) {
        MemorySource fresh(in);
        MemorySource source(in);
        source.failLinesAt(1, E_FAIL);
        std::unique_ptr<IIpmImageSource> filter;
        if (making) {
            filter = gapFilter<CIpmLineGapMake>(source, 6);
        } else {
            filter = gapFilter<CIpmLineGap>(source, 6);
        }
        ASSERT_EQ(filter->initialize(), S_OK);
        std::vector<BYTE> out(size_t{600} * 6000);
        DWORD result = 0;
        EXPECT_EQ(filter->getLinesData(594, out.data(), &result), E_FAIL);
        EXPECT_EQ(result, 594u * 6000);
        EXPECT_EQ(filter->uninitialize(), S_OK);
        if (making) {
            static_cast<CIpmLineGapMake&>(*filter).setImageSource(&fresh);
        } else {
            static_cast<CIpmLineGap&>(*filter).setImageSource(&fresh);
        }
        ASSERT_EQ(filter->initialize(), S_OK);
        const Image expected = making ? referenceMakeGap(in, 6) : referenceDegap(in, 6);
        EXPECT_EQ(kvarn::test::pullLines(*filter, {expected.height}), expected.bytes);
    }
}

// A second initialize for a larger image (without uninitialize in between) sizes the buffers
// for it.
TEST(LineGapTest, InitializeAgainForALargerImage) {
    std::mt19937 rng(12);
    const Image small = kvarn::test::randomImage(rng, PixelFormat::kColor, 2, 12, 6);
    const Image large = kvarn::test::randomImage(rng, PixelFormat::kColor, 40, 300, 120);
    MemorySource first(small), second(large), third(small), fourth(large);
    CIpmLineGap degap;
    degap.setParameters(4);
    degap.setImageSource(&first);
    ASSERT_EQ(degap.initialize(), S_OK);
    degap.setImageSource(&second);
    ASSERT_EQ(degap.initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(degap, {296}), referenceDegap(large, 4).bytes);

    CIpmLineGapMake make;
    make.setParameters(4);
    make.setImageSource(&third);
    ASSERT_EQ(make.initialize(), S_OK);
    make.setImageSource(&fourth);
    ASSERT_EQ(make.initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(make, {304}), referenceMakeGap(large, 4).bytes);
}

}  // namespace
