// The bilinear and the average-linear scalers, against their per-pixel formulas.
#include "ipm/filters/bilinear.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ipm/filters/ave_linear.h"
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

using kvarn::test::referenceAveLinear;
using kvarn::test::referenceBiLinear;

template <class Filter>
std::unique_ptr<Filter> scaler(IIpmImageSource& source, DWORD d, DWORD e, DWORD stride) {
    auto filter = std::make_unique<Filter>();
    EXPECT_EQ(filter->setImageSource(&source), S_OK);
    EXPECT_EQ(filter->setParameters(d, e, stride), S_OK);
    return filter;
}

// Any ratio: steep reductions to a single pixel, enlargements up to 3 times.
DWORD anyTarget(std::mt19937& rng, DWORD n) {
    switch (uniformIn(rng, 0, 4)) {
        case 0:
            return n;
        case 1:
            return uniformIn(rng, 1, 3);
        case 2:
            return uniformIn(rng, 1, n);
        default:
            return uniformIn(rng, n, 3 * n + 2);
    }
}

// Within the average-linear limit of 2 in each direction.
DWORD limitedTarget(std::mt19937& rng, DWORD n) {
    return uniformIn(rng, 0, 1) ? uniformIn(rng, (n + 1) / 2, n) : uniformIn(rng, n, 3 * n);
}

template <class Filter>
ReferenceCheck check(PixelFormat format, DWORD bpp,
                     Image (*reference)(const Image&, DWORD, DWORD, DWORD, DWORD),
                     DWORD (*target)(std::mt19937&, DWORD)) {
    ReferenceCheck c;
    c.input = format;
    c.build = [=](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        const DWORD d = target(rng, in.width), e = target(rng, in.height);
        const DWORD stride = d * bpp + uniformIn(rng, 0, 5);
        return FilterTrial{scaler<Filter>(source, d, e, stride), reference(in, bpp, d, e, stride)};
    };
    return c;
}

TEST(BiLinearTest, GrayAndColourMatchReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] {
        kvarn::test::expectMatchesReference(
            check<CIpmBiLinearGray>(PixelFormat::kGray, 1, referenceBiLinear, anyTarget));
        kvarn::test::expectMatchesReference(
            check<CIpmBiLinearColor>(PixelFormat::kColor, 3, referenceBiLinear, anyTarget));
    });
}

TEST(AveLinearTest, GrayAndColourMatchReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] {
        kvarn::test::expectMatchesReference(
            check<CIpmAveLinearGray>(PixelFormat::kGray, 1, referenceAveLinear, limitedTarget));
        kvarn::test::expectMatchesReference(
            check<CIpmAveLinearColor>(PixelFormat::kColor, 3, referenceAveLinear, limitedTarget));
    });
}

// Pages of several blocks, and lines so wide that a block holds two rows while a steep reduction
// steps over many rows at a time.
TEST(BiLinearTest, LargeImagesAndSteepReductionsMatchReference) {
    struct Shape {
        DWORD width, height, d, e;
    };
    for (const Shape& shape : {Shape{1030, 3000, 510, 660}, Shape{1030, 3000, 1500, 3100},
                               Shape{1100000, 20, 300000, 3}, Shape{300, 3300, 60, 2}}) {
        kvarn::test::forPortableAndBestCpuLevel([&] {
            ReferenceCheck c;
            c.input = PixelFormat::kGray;
            c.minWidth = c.maxWidth = shape.width;
            c.minHeight = c.maxHeight = shape.height;
            c.trials = 1;
            c.build = [&](IIpmImageSource& source, const Image& in, std::mt19937&) {
                return FilterTrial{scaler<CIpmBiLinearGray>(source, shape.d, shape.e, shape.d),
                                   referenceBiLinear(in, 1, shape.d, shape.e, shape.d)};
            };
            kvarn::test::expectMatchesReference(c);
        });
    }
}

TEST(AveLinearTest, LargeImagesMatchReference) {
    kvarn::test::forPortableAndBestCpuLevel([] {
        ReferenceCheck c =
            check<CIpmAveLinearColor>(PixelFormat::kColor, 3, referenceAveLinear, limitedTarget);
        c.minWidth = c.maxWidth = 1030;
        c.minHeight = c.maxHeight = 1000;
        c.trials = 1;
        kvarn::test::expectMatchesReference(c);
    });
}

template <class Filter>
std::vector<BYTE> scaleImage(const Image& in, DWORD d, DWORD e, HRESULT expected = S_OK) {
    MemorySource source(in);
    auto filter = scaler<Filter>(source, d, e, d * (in.rowBytes / in.width));
    EXPECT_EQ(filter->initialize(), expected);
    if (expected != S_OK)
        return {};
    HRESULT hr = E_FAIL;
    auto out = kvarn::test::pullLines(*filter, {e}, &hr);
    EXPECT_EQ(hr, S_OK);
    return out;
}

TEST(BiLinearTest, WorkedExamples) {
    std::mt19937 rng(1);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 2, 2, 2);
    const BYTE u0 = in.bytes[0], u1 = in.bytes[1], l0 = in.bytes[2], l1 = in.bytes[3];
    const auto out = scaleImage<CIpmBiLinearGray>(in, 4, 4);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[0], u0);
    EXPECT_EQ(out[4 + 1], (u0 + u1 + l0 + l1) * 2500 / 10000);
    for (DWORD i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i * 4 + 3], out[i * 4 + 2]);  // column 3 repeats the last column
        EXPECT_EQ(out[12 + i], out[8 + i]);         // row 3 repeats the last row
    }
    // Equal sizes give the source back.
    const Image page = kvarn::test::randomImage(rng, PixelFormat::kColor, 13, 9, 39);
    EXPECT_EQ(scaleImage<CIpmBiLinearColor>(page, 13, 9), page.bytes);

    // A source shorter than a block: one read of all of it.
    MemorySource source(Image::blank(4, 8, 4, 4));
    auto filter = scaler<CIpmBiLinearGray>(source, 4, 20, 4);
    ASSERT_EQ(filter->initialize(), S_OK);
    kvarn::test::pullLines(*filter, {20});
    EXPECT_EQ(source.requests(), std::vector<DWORD>{8});
}

TEST(AveLinearTest, WorkedExamples) {
    std::mt19937 rng(2);
    // Along the line 2 -> 4 with equal heights: p0, the mean, p1, p1.
    const Image two = kvarn::test::randomImage(rng, PixelFormat::kGray, 2, 1, 2);
    const BYTE p0 = two.bytes[0], p1 = two.bytes[1];
    EXPECT_EQ(scaleImage<CIpmAveLinearGray>(two, 4, 1),
              (std::vector<BYTE>{p0, static_cast<BYTE>((50 * p0 + 50 * p1) / 100), p1, p1}));
    // Down the image by exactly 2 with equal widths: the truncated mean of two lines.
    const Image column = kvarn::test::randomImage(rng, PixelFormat::kGray, 3, 4, 3);
    const auto halved = scaleImage<CIpmAveLinearGray>(column, 3, 2);
    for (DWORD i = 0; i < 6; ++i) {
        const DWORD x = i % 3, y = i / 3;
        EXPECT_EQ(halved[i], (column.line(2 * y)[x] + column.line(2 * y + 1)[x]) / 2) << i;
    }
    // Equal sizes give the source back.
    const Image page = kvarn::test::randomImage(rng, PixelFormat::kColor, 11, 7, 33);
    EXPECT_EQ(scaleImage<CIpmAveLinearColor>(page, 11, 7), page.bytes);
    // A target taller than the source blends two rows, as when growing along the line.
    const Image rows = kvarn::test::randomImage(rng, PixelFormat::kGray, 1, 2, 1);
    EXPECT_EQ(
        scaleImage<CIpmAveLinearGray>(rows, 1, 4),
        (std::vector<BYTE>{rows.bytes[0], static_cast<BYTE>((rows.bytes[0] + rows.bytes[1]) / 2),
                           rows.bytes[1], rows.bytes[1]}));
    // Either ratio above 200 is refused, although the line is interpolated.
    scaleImage<CIpmAveLinearGray>(Image::blank(403, 2, 403, 403), 200, 2, E_FAIL);
    scaleImage<CIpmAveLinearGray>(Image::blank(4, 403, 4, 4), 8, 200, E_FAIL);
    scaleImage<CIpmAveLinearGray>(Image::blank(400, 2, 400, 400), 200, 2);
}

// Zero sizes and short lines are refused; so are lines past the height; a failing source passes
// its code on and the filters work again after uninitialize.
template <class Filter>
void expectRefusalsAndRecovery(Image (*reference)(const Image&, DWORD, DWORD, DWORD, DWORD)) {
    for (DWORD d : {0u, 4u}) {
        MemorySource source(Image::blank(8, 8, 8, 8));
        auto filter = scaler<Filter>(source, d, 4 - d, 4);
        EXPECT_EQ(filter->initialize(), E_INVALIDARG);
        EXPECT_EQ(source.uninitializeCount(), 1);
    }
    MemorySource shortLines(Image::blank(8, 8, 7, 7));
    auto refused = scaler<Filter>(shortLines, 4, 4, 4);
    EXPECT_EQ(refused->initialize(), E_INVALIDARG);

    std::mt19937 rng(4);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 40, 90, 40);
    MemorySource fresh(in);
    MemorySource failing(in);
    failing.failLinesAt(1, E_FAIL);
    auto filter = scaler<Filter>(failing, 60, 50, 60);
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> out(60 * 51, 0);
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(50, out.data(), &result), E_FAIL);
    EXPECT_EQ(result, 3000u);
    EXPECT_EQ(filter->uninitialize(), S_OK);
    ASSERT_EQ(filter->setImageSource(&fresh), S_OK);
    ASSERT_EQ(filter->initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(*filter, {20, 30}), reference(in, 1, 60, 50, 60).bytes);
    EXPECT_EQ(filter->getLinesData(1, out.data(), &result), E_FAIL);
    EXPECT_EQ(result, 60u);
}

TEST(BiLinearTest, RefusalsAndRecovery) {
    expectRefusalsAndRecovery<CIpmBiLinearGray>(referenceBiLinear);
}

TEST(AveLinearTest, RefusalsAndRecovery) {
    expectRefusalsAndRecovery<CIpmAveLinearGray>(referenceAveLinear);
}

}  // namespace
