#include "ipm/filters/linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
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

using kvarn::test::referenceLinear;

DWORD targetLength(std::mt19937& rng, DWORD n) {
    switch (uniformIn(rng, 0, 3)) {
        case 0:
            return n;
        case 1:
            return uniformIn(rng, 1, n);
        default:
            return uniformIn(rng, n, 3 * n + 2);
    }
}

template <class Filter>
ReferenceCheck linearCheck(PixelFormat format) {
    ReferenceCheck check;
    check.input = format;
    check.maxPadding = 40;  // source lines longer than the wider output lines, too
    check.build = [format](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        const DWORD d = targetLength(rng, in.width), e = targetLength(rng, in.height);
        const DWORD stride = kvarn::test::pixelBytes(format, d) + uniformIn(rng, 0, 9);
        return FilterTrial{connectedScaler<Filter>(source, d, e, stride),
                           referenceLinear(in, format, d, e, stride)};
    };
    return check;
}

TEST(LinearTest, MonoMatchesReference) {
    ReferenceCheck check = linearCheck<CIpmLinearMono>(PixelFormat::kBitonal);
    check.maxWidth = 200;
    kvarn::test::expectMatchesReference(check);
}

TEST(LinearTest, GrayMatchesReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] {
        kvarn::test::expectMatchesReference(linearCheck<CIpmLinearGray>(PixelFormat::kGray));
    });
}

TEST(LinearTest, ColorMatchesReferenceOnEveryCpuLevel) {
    kvarn::test::forEachCpuLevel([] {
        kvarn::test::expectMatchesReference(linearCheck<CIpmLinearColor>(PixelFormat::kColor));
    });
}

TEST(LinearTest, LargeImagesMatchReference) {
    kvarn::test::forPortableAndBestCpuLevel([] {
        ReferenceCheck gray = linearCheck<CIpmLinearGray>(PixelFormat::kGray);
        gray.minWidth = gray.maxWidth = 1030;
        gray.minHeight = gray.maxHeight = 3000;
        gray.trials = 1;
        kvarn::test::expectMatchesReference(gray);
    });
    ReferenceCheck mono = linearCheck<CIpmLinearMono>(PixelFormat::kBitonal);
    mono.minWidth = mono.maxWidth = 8000;
    mono.minHeight = mono.maxHeight = 3100;
    mono.trials = 1;
    kvarn::test::expectMatchesReference(mono);
}

// Runs a filter over `in` to a target size and answers the lines at the target stride.
template <class Filter>
std::vector<BYTE> scale(const Image& in, DWORD d, DWORD e, DWORD stride,
                        const std::vector<DWORD>& pieces) {
    MemorySource source(in);
    auto filter = connectedScaler<Filter>(source, d, e, stride);
    EXPECT_EQ(filter->initialize(), S_OK);
    HRESULT hr = E_FAIL;
    auto out = kvarn::test::pullLines(*filter, pieces, &hr);
    EXPECT_EQ(hr, S_OK);
    return out;
}

TEST(LinearTest, WorkedLines) {
    // Gray 2 -> 4 along the line: the last pixel has no right neighbour and is repeated.
    Image two = Image::blank(2, 1, 2, 2);
    two.bytes = {10, 251};
    EXPECT_EQ(scale<CIpmLinearGray>(two, 4, 1, 4, {1}),
              (std::vector<BYTE>{10, (2 * 10 + 2 * 251) / 4, 251, 251}));

    // Mono 4 -> 8: the first four pixels take source pixel 0, the next four pixel 1.
    Image bits = Image::blank(4, 1, 1, 1);
    bits.bytes = {0b1000'0000};
    EXPECT_EQ(scale<CIpmLinearMono>(bits, 8, 1, 1, {1}), (std::vector<BYTE>{0xF0}));
    bits.bytes = {0b0100'0000};
    EXPECT_EQ(scale<CIpmLinearMono>(bits, 8, 1, 1, {1}), (std::vector<BYTE>{0x0F}));

    // Mono reduction: the first bytes of each line, unchanged.
    Image wide = Image::blank(20, 1, 3, 3);
    wide.bytes = {0xA7, 0x5C, 0xFF};
    EXPECT_EQ(scale<CIpmLinearMono>(wide, 9, 1, 2, {1}), (std::vector<BYTE>{0xA7, 0x5C}));

    // Gray 3 lines to 6: lines 2k are source line k; lines 2k + 1 the mean of k and k + 1;
    // the last repeats the last source line.
    Image column = Image::blank(1, 3, 1, 1);
    column.bytes = {0, 101, 200};
    EXPECT_EQ(scale<CIpmLinearGray>(column, 1, 6, 1, {6}),
              (std::vector<BYTE>{0, 50, 101, 150, 200, 200}));
}

// A target equal to the source copies every line; so does a new stride for the same width.
TEST(LinearTest, SameSizeCopiesTheLines) {
    std::mt19937 rng(1);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kColor, 9, 14, 30);
    const auto out = scale<CIpmLinearColor>(in, 9, 14, 27, {3, 11});
    for (DWORD y = 0; y < 14; ++y)
        EXPECT_TRUE(std::equal(in.line(y), in.line(y) + 27, out.begin() + y * 27)) << y;
}

// Blocks of a tenth of the image plus one line: one line each below 10 lines. Asking for more
// lines than the target height repeats the last source line. nLine 0 reads nothing.
TEST(LinearTest, BlocksAndLinesPastTheHeight) {
    std::mt19937 rng(2);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 6, 7, 6);
    MemorySource source(in);
    auto filter = connectedScaler<CIpmLinearGray>(source, 6, 3, 6);
    ASSERT_EQ(filter->initialize(), S_OK);
    DWORD result = 9;
    EXPECT_EQ(filter->getLinesData(0, nullptr, &result), S_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(source.requests().empty());
    const auto out = kvarn::test::pullLines(*filter, {3, 4});
    EXPECT_EQ(source.requests(), std::vector<DWORD>(7, 1));
    for (DWORD y = 3; y < 7; ++y)
        EXPECT_TRUE(std::equal(in.line(6), in.line(6) + 6, out.begin() + y * 6)) << y;
    EXPECT_EQ(source.pastEndLines(), 0u);

    MemorySource tall(Image::blank(4, 250, 4, 4));
    auto blocks = connectedScaler<CIpmLinearGray>(tall, 4, 100, 4);
    ASSERT_EQ(blocks->initialize(), S_OK);
    kvarn::test::pullLines(*blocks, {100});
    EXPECT_EQ(tall.requests().front(), 26u);
}

// Zero sizes (the positions would divide by zero) and lines shorter than their pixels.
TEST(LinearTest, RefusesSizesItCannotWorkWith) {
    struct Case {
        DWORD s, h, stride, d, e, rowBytes;
    };
    const Case cases[] = {{8, 8, 8, 0, 4, 4}, {8, 8, 8, 4, 0, 4}, {0, 8, 8, 4, 4, 4},
                          {8, 0, 8, 4, 4, 4}, {8, 8, 7, 4, 4, 4}, {8, 8, 8, 9, 4, 8}};
    for (const Case& c : cases) {
        MemorySource source(Image::blank(c.s, c.h, c.stride, c.stride));
        auto filter = connectedScaler<CIpmLinearGray>(source, c.d, c.e, c.rowBytes);
        EXPECT_EQ(filter->initialize(), E_INVALIDARG);
        EXPECT_EQ(source.uninitializeCount(), 1);
        BYTE line[16];
        DWORD result = 0;
        EXPECT_EQ(filter->getLinesData(1, line, &result), E_FAIL);
    }
    MemorySource bits(Image::blank(17, 2, 2, 2));
    auto mono = connectedScaler<CIpmLinearMono>(bits, 8, 2, 1);
    EXPECT_EQ(mono->initialize(), E_INVALIDARG);
}

TEST(LinearTest, SourceFailurePassesOnAndTheFilterRecovers) {
    std::mt19937 rng(3);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 20, 100, 20);
    for (int failing = 0; failing < 3; ++failing) {
        MemorySource fresh(in);
        MemorySource source(in);
        source.failLinesAt(failing, E_OUTOFMEMORY);
        auto filter = connectedScaler<CIpmLinearGray>(source, 30, 150, 30);
        ASSERT_EQ(filter->initialize(), S_OK);
        std::vector<BYTE> out(150 * 30);
        DWORD result = 0;
        EXPECT_EQ(filter->getLinesData(150, out.data(), &result), E_OUTOFMEMORY);
        EXPECT_EQ(result, 150u * 30);
        EXPECT_EQ(filter->uninitialize(), S_OK);
        ASSERT_EQ(filter->setImageSource(&fresh), S_OK);
        ASSERT_EQ(filter->initialize(), S_OK);
        EXPECT_EQ(kvarn::test::pullLines(*filter, {150}),
                  referenceLinear(in, PixelFormat::kGray, 30, 150, 30).bytes);
    }
}

// The per-format steps, called by a caller of its own between initialize and uninitialize.
template <class Filter>
void expectStepsAnswerDirectly(PixelFormat format) {
    std::mt19937 rng(12);
    const Image in = kvarn::test::randomImage(rng, format, 9, 25, 40);
    MemorySource source(in);
    auto filter = connectedScaler<Filter>(source, 9, 25, 40);
    DWORD result = 7;
    EXPECT_EQ(filter->readBlock(&result), E_FAIL) << "before initialize";
    EXPECT_EQ(result, 7u);
    ASSERT_EQ(filter->initialize(), S_OK);
    // Blocks of 25 / 10 + 1 lines to the end, the last one cut to what is left; then refused.
    std::vector<DWORD> sizes;
    for (int block = 0; block < 9; ++block) {
        ASSERT_EQ(filter->readBlock(block % 2 ? nullptr : &result), S_OK) << block;
        sizes.push_back(source.requests().back());
    }
    EXPECT_EQ(sizes, (std::vector<DWORD>{3, 3, 3, 3, 3, 3, 3, 3, 1}));
    EXPECT_EQ(filter->readBlock(&result), E_FAIL) << "past the last line";
    EXPECT_EQ(source.pastEndLines(), 0u);

    // Lines of other widths than the set-up's are scaled as the reference does; a zero width
    // leaves the destination alone.
    const DWORD bpp = format == PixelFormat::kColor ? 3 : 1;
    for (auto [from, to] : {std::pair{5u, 12u}, std::pair{12u, 5u}, std::pair{7u, 7u},
                            std::pair{9u, 4u}, std::pair{9u, 9u}}) {
        std::vector<BYTE> line(bpp * 12);
        for (BYTE& b : line)
            b = static_cast<BYTE>(rng());
        std::vector<BYTE> out(bpp * 12 + 4, 0xA5);
        filter->scaleLine(line.data(), out.data(), from, to);
        const std::vector<BYTE> expected =
            kvarn::test::referenceScaledLine(line.data(), format, from, to);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
            << from << " to " << to;
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                                out.end(), [](BYTE b) { return b == 0xA5; }));
        std::vector<BYTE> untouched(out.size(), 0x3C);
        filter->scaleLine(line.data(), untouched.data(), 0, to);
        filter->scaleLine(line.data(), untouched.data(), from, 0);
        EXPECT_EQ(untouched, std::vector<BYTE>(out.size(), 0x3C));
    }

    // An output line on a source line's position is that line; between two, their blend.
    std::vector<BYTE> previous(bpp * 9), current(bpp * 9);
    for (size_t i = 0; i < previous.size(); ++i) {
        previous[i] = static_cast<BYTE>(rng());
        current[i] = static_cast<BYTE>(rng());
    }
    std::vector<BYTE> out(bpp * 9);
    filter->interpolateLines(previous.data(), current.data(), out.data(), 300, 300, 300);
    EXPECT_EQ(out, current);
    filter->interpolateLines(previous.data(), current.data(), out.data(), 100, 400, 200);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], (100 * current[i] + 200 * previous[i]) / 300) << i;
    EXPECT_EQ(filter->uninitialize(), S_OK);
    EXPECT_EQ(filter->readBlock(&result), E_FAIL) << "after uninitialize";
    // Without the plan of an initialize, the set-up's widths are scaled the same.
    std::vector<BYTE> line(bpp * 9), again(bpp * 9, 0);
    for (BYTE& b : line)
        b = static_cast<BYTE>(rng());
    filter->scaleLine(line.data(), again.data(), 9, 9);
    EXPECT_EQ(again, kvarn::test::referenceScaledLine(line.data(), format, 9, 9));
}

TEST(LinearTest, GrayStepsAnswerCallersDirectly) {
    expectStepsAnswerDirectly<CIpmLinearGray>(PixelFormat::kGray);
}

TEST(LinearTest, ColorStepsAnswerCallersDirectly) {
    expectStepsAnswerDirectly<CIpmLinearColor>(PixelFormat::kColor);
}

}  // namespace
