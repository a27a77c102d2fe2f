#include "ipm/filters/average.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "scale_reference.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::connectedScaler;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;
using kvarn::test::uniformIn;

using kvarn::test::referenceAverage;

// A target length for `n`: a reduction down to the limit of one half, or an enlargement.
DWORD targetLength(std::mt19937& rng, DWORD n) {
    switch (uniformIn(rng, 0, 3)) {
        case 0:
            return (n + 1) / 2;  // the largest accepted reduction
        case 1:
            return uniformIn(rng, (n + 1) / 2, n);
        default:
            return uniformIn(rng, n, 3 * n);
    }
}

// `growing`: targets may also be larger than the source.
template <class Filter>
ReferenceCheck averageCheck(PixelFormat format, DWORD bpp, bool growing = true) {
    ReferenceCheck check;
    check.input = format;
    check.build = [bpp, growing](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        const DWORD d =
            growing ? targetLength(rng, in.width) : uniformIn(rng, (in.width + 1) / 2, in.width);
        const DWORD e =
            growing ? targetLength(rng, in.height) : uniformIn(rng, (in.height + 1) / 2, in.height);
        const DWORD stride = d * bpp + uniformIn(rng, 0, 5);
        return FilterTrial{connectedScaler<Filter>(source, d, e, stride),
                           referenceAverage(in, bpp, d, e, stride)};
    };
    return check;
}

TEST(AverageTest, GrayMatchesReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] {
        kvarn::test::expectMatchesReference(averageCheck<CIpmAverageGray>(PixelFormat::kGray, 1));
    });
}

TEST(AverageTest, ColorMatchesReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] {
        kvarn::test::expectMatchesReference(averageCheck<CIpmAverageColor>(PixelFormat::kColor, 3));
    });
}

// Images of several blocks: a tall page (blocks of a tenth of it) and lines so wide that the
// byte budget cuts the block to a few rows.
TEST(AverageTest, ImagesOfManyBlocksMatchReference) {
    struct Shape {
        PixelFormat format;
        DWORD width, height;
    };
    for (const Shape& shape :
         {Shape{PixelFormat::kGray, 1030, 3000}, Shape{PixelFormat::kColor, 1030, 1000},
          Shape{PixelFormat::kGray, 310000, 12}}) {
        const DWORD bpp = shape.format == PixelFormat::kColor ? 3 : 1;
        kvarn::test::forPortableAndBestCpuLevel([&] {
            ReferenceCheck check = bpp == 1
                                       ? averageCheck<CIpmAverageGray>(shape.format, 1, false)
                                       : averageCheck<CIpmAverageColor>(shape.format, 3, false);
            check.minWidth = check.maxWidth = shape.width;
            check.minHeight = check.maxHeight = shape.height;
            check.trials = 1;
            kvarn::test::expectMatchesReference(check);
        });
    }
}

// One gray line scaled along its length, or one column along its height; the other direction
// keeps its size.
std::vector<BYTE> scaleOneLine(const std::vector<BYTE>& samples, DWORD target, bool vertical) {
    const DWORD n = static_cast<DWORD>(samples.size());
    Image in = vertical ? Image::blank(1, n, 1, 1) : Image::blank(n, 1, n, n);
    in.bytes = samples;
    MemorySource source(in);
    auto filter = vertical ? connectedScaler<CIpmAverageGray>(source, 1, target, 1)
                           : connectedScaler<CIpmAverageGray>(source, target, 1, target);
    EXPECT_EQ(filter->initialize(), S_OK);
    HRESULT hr = E_FAIL;
    const auto out = kvarn::test::pullLines(*filter, {filter->getImageHeight()}, &hr);
    EXPECT_EQ(hr, S_OK);
    return out;
}

TEST(AverageTest, WorkedWeightsInBothDirections) {
    const BYTE p0 = 10, p1 = 200, p2 = 77, p3 = 31, p4 = 250;
    struct Case {
        std::vector<BYTE> in;
        DWORD target;
        std::vector<BYTE> expected;
    };
    const Case cases[] = {
        // 3 -> 2: (66, 34, 0) on 0, 1 and (33, 67, 0) on 1, 2.
        {{p0, p1, p2}, 2, {(66 * p0 + 34 * p1) / 100, (33 * p1 + 67 * p2) / 100}},
        // 5 -> 3: (60, 40, 0) at 0, (20, 60, 20) at 1, (40, 60, 0) at 3.
        {{p0, p1, p2, p3, p4},
         3,
         {(60 * p0 + 40 * p1) / 100, (20 * p1 + 60 * p2 + 20 * p3) / 100,
          (40 * p3 + 60 * p4) / 100}},
        // Exactly half: (50, 50, 0) at 0, then (0, 50, 50).
        {{p0, p1, p2, p3}, 2, {(p0 + p1) / 2, (p2 + p3) / 2}},
        // Equal sizes: the source itself.
        {{p0, p1, p2}, 3, {p0, p1, p2}},
        // 2 -> 4: a blend, then the last pixel repeated past the end.
        {{p0, p1}, 4, {p0, (p0 + p1) / 2, p1, p1}},
    };
    for (const Case& c : cases) {
        for (bool vertical : {false, true}) {
            SCOPED_TRACE(vertical ? "vertical" : "horizontal");
            EXPECT_EQ(scaleOneLine(c.in, c.target, vertical), c.expected);
        }
    }
}

TEST(AverageTest, HalfInBothDirectionsIsTheTruncatedMeanOfEachSquare) {
    std::mt19937 rng(3);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 8, 6, 24);
    MemorySource source(in);
    auto filter = connectedScaler<CIpmAverageColor>(source, 4, 3, 12);
    ASSERT_EQ(filter->initialize(), S_OK);
    const auto out = kvarn::test::pullLines(*filter, {3});
    for (DWORD y = 0; y < 3; ++y) {
        for (DWORD i = 0; i < 12; ++i) {
            const DWORD x = i / 3 * 2, c = i % 3;
            const int sum = in.line(2 * y)[3 * x + c] + in.line(2 * y)[3 * x + 3 + c] +
                            in.line(2 * y + 1)[3 * x + c] + in.line(2 * y + 1)[3 * x + 3 + c];
            EXPECT_EQ(out[y * 12 + i], sum / 4) << "line " << y << " byte " << i;
        }
    }
}

// A ratio of exactly 200 is taken, one above it refused (the source is uninitialized again).
TEST(AverageTest, RatioLimitIsTwoHundredPercentEachWay) {
    struct Case {
        DWORD s, h, d, e;
        HRESULT expected;
    };
    // 201 / 100 x 100 is 200.999... in double precision: a ratio of 200, taken. 403 / 200 is 201.5.
    const Case cases[] = {{200, 10, 100, 10, S_OK}, {403, 10, 200, 10, E_FAIL},
                          {10, 200, 10, 100, S_OK}, {10, 403, 10, 200, E_FAIL},
                          {201, 10, 100, 10, S_OK}, {202, 202, 100, 101, E_FAIL},
                          {5, 5, 2, 5, E_FAIL}};
    for (const Case& c : cases) {
        MemorySource source(Image::blank(c.s, c.h, c.s, c.s));
        auto filter = connectedScaler<CIpmAverageGray>(source, c.d, c.e, c.d);
        EXPECT_EQ(filter->initialize(), c.expected) << c.s << " x " << c.h;
        EXPECT_EQ(source.uninitializeCount(), c.expected == S_OK ? 0 : 1);
    }
}

// Sizes the filter cannot work with are refused before anything is read or allocated: zero
// sizes (the ratio would divide by zero) and lines shorter than their pixels.
TEST(AverageTest, RefusesSizesItCannotWorkWith) {
    struct Case {
        DWORD s, h, stride, d, e, rowBytes;
    };
    const Case cases[] = {{8, 8, 8, 0, 4, 0}, {8, 8, 8, 4, 0, 4}, {0, 8, 8, 4, 4, 4},
                          {8, 0, 8, 4, 4, 4}, {8, 8, 7, 4, 4, 4}, {8, 8, 8, 4, 4, 3}};
    for (const Case& c : cases) {
        MemorySource source(Image::blank(c.s, c.h, c.stride, c.stride));
        auto filter = connectedScaler<CIpmAverageGray>(source, c.d, c.e, c.rowBytes);
        EXPECT_EQ(filter->initialize(), E_INVALIDARG);
        EXPECT_EQ(source.uninitializeCount(), 1);
        EXPECT_TRUE(source.requests().empty());
        BYTE line[16];
        DWORD result = 0;
        EXPECT_EQ(filter->getLinesData(1, line, &result), E_FAIL);
        EXPECT_EQ(result, c.rowBytes);
    }
}

// Blocks of a tenth of the image plus one, at least 10 rows, within 3,072,000 bytes and never
// fewer than the three rows a line needs; every source row is asked for once.
TEST(AverageTest, ReadsTheSourceInBlocks) {
    struct Case {
        DWORD width, height, expectedBlock;
    };
    const Case cases[] = {{16, 100, 11}, {16, 40, 10}, {400000, 30, 7}, {1100000, 12, 3}};
    for (const Case& c : cases) {
        MemorySource source(Image::blank(c.width, c.height, c.width, c.width));
        auto filter =
            connectedScaler<CIpmAverageGray>(source, c.width / 2, c.height / 2, c.width / 2);
        ASSERT_EQ(filter->initialize(), S_OK);
        HRESULT hr = E_FAIL;
        kvarn::test::pullLines(*filter, std::vector<DWORD>(c.height / 2, 1), &hr);
        EXPECT_EQ(hr, S_OK);
        ASSERT_FALSE(source.requests().empty());
        EXPECT_EQ(source.requests().front(), c.expectedBlock) << c.width << " x " << c.height;
        DWORD total = 0;
        for (DWORD n : source.requests()) {
            EXPECT_LE(n, c.expectedBlock);
            total += n;
        }
        EXPECT_EQ(total, c.height);
        EXPECT_EQ(source.pastEndLines(), 0u);
    }
}

// The source's failure is passed on with the full byte count; after uninitialize and a new
// source the filter gives the whole image again.
TEST(AverageTest, SourceFailurePassesOnAndTheFilterRecovers) {
    std::mt19937 rng(5);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 30, 60, 32);
    const Image expected = referenceAverage(in, 1, 20, 40, 20);
    for (int failing = 0; failing < 4; ++failing) {
        MemorySource fresh(in);
        MemorySource source(in);
        source.failLinesAt(failing, E_OUTOFMEMORY);
        auto filter = connectedScaler<CIpmAverageGray>(source, 20, 40, 20);
        ASSERT_EQ(filter->initialize(), S_OK);
        std::vector<BYTE> buffer(20 * 10);
        HRESULT hr = S_OK;
        for (int call = 0; call < 4 && hr == S_OK; ++call) {
            DWORD result = 0;
            hr = filter->getLinesData(10, buffer.data(), &result);
            EXPECT_EQ(result, 200u);
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "failing read " << failing;
        EXPECT_EQ(filter->uninitialize(), S_OK);

        ASSERT_EQ(filter->setImageSource(&fresh), S_OK);
        ASSERT_EQ(filter->initialize(), S_OK);
        EXPECT_EQ(kvarn::test::pullLines(*filter, {7, 33}), expected.bytes);
    }
}

// Lines past the output height have no weights: the lines up to it are delivered, then E_FAIL.
TEST(AverageTest, LinesPastTheHeightAreRefused) {
    std::mt19937 rng(6);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 6, 6, 6);
    const Image expected = referenceAverage(in, 1, 4, 4, 4);
    MemorySource source(in);
    auto filter = connectedScaler<CIpmAverageGray>(source, 4, 4, 4);
    ASSERT_EQ(filter->initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(*filter, {3}),
              std::vector<BYTE>(expected.bytes.begin(), expected.bytes.begin() + 12));
    std::vector<BYTE> two(8, 0xEE);
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(2, two.data(), &result), E_FAIL);
    EXPECT_EQ(result, 8u);
    EXPECT_EQ(std::vector<BYTE>(two.begin(), two.begin() + 4),
              std::vector<BYTE>(expected.bytes.begin() + 12, expected.bytes.end()));
    EXPECT_EQ(std::vector<BYTE>(two.begin() + 4, two.end()), std::vector<BYTE>(4, 0xEE));
    EXPECT_EQ(filter->getLinesData(0, two.data(), &result), S_OK);
    EXPECT_EQ(result, 0u);
}

}  // namespace
