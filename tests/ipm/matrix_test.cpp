#include "ipm/filters/matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "ipm/simd/cpu.h"

namespace {

using namespace kvarn::ipm;
using kvarn::simd::ScopedCpuLevel;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

// Each output byte from its 3 x 3 neighbourhood, lines and pixels beyond the edges taken from
// the edge, the sum exact.
Image referenceMatrix(const Image& in, const std::vector<LONG>& k, int bpp) {
    const int64_t w = in.width, h = in.height;
    Image out =
        Image::blank(in.width, in.height, static_cast<DWORD>(bpp * w), static_cast<DWORD>(bpp * w));
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            for (int c = 0; c < bpp; ++c) {
                int64_t sum = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int64_t yy = std::clamp<int64_t>(y + dy, 0, h - 1);
                        const int64_t xx = std::clamp<int64_t>(x + dx, 0, w - 1);
                        const size_t m = static_cast<size_t>(3 * (dy + 1) + dx + 1);
                        sum += int64_t{k[m * static_cast<size_t>(bpp) + static_cast<size_t>(c)]} *
                               in.line(static_cast<DWORD>(yy))[xx * bpp + c];
                    }
                }
                out.line(static_cast<DWORD>(y))[x * bpp + c] = sum < 0 ? 0
                                                               : sum >= 65536
                                                                   ? 255
                                                                   : static_cast<BYTE>(sum >> 8);
            }
        }
    }
    return out;
}

std::vector<LONG> randomCoefficients(std::mt19937& rng, size_t count) {
    // Around the usual kernels, any small ones, or ones whose 32-bit sums would overflow.
    const int kind = static_cast<int>(rng() % 3);
    const LONG high = kind == 0 ? 64 : kind == 1 ? 3000 : 0x7FFFFFFF;
    std::uniform_int_distribution<LONG> weight(-high, high);
    std::vector<LONG> k(count);
    for (LONG& v : k)
        v = weight(rng);
    return k;
}

template <class Filter, int kBpp>
void expectMatrixMatchesReference(PixelFormat format, std::vector<kvarn::simd::CpuLevel> levels) {
    for (auto level : levels) {
        ScopedCpuLevel forced(level);
        ReferenceCheck check;
        check.input = format;
        check.maxWidth = 90;
        check.trials = 100;
        check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
            const auto k = randomCoefficients(rng, Filter::kCoefficients);
            auto filter = std::make_unique<Filter>();
            filter->setImageSource(&source);
            filter->setParameters(k.data());
            return FilterTrial{std::move(filter), referenceMatrix(in, k, kBpp)};
        };
        SCOPED_TRACE(kvarn::simd::cpuLevelName(level));
        kvarn::test::expectMatchesReference(check);
    }
}

TEST(MatrixTest, GrayMatchesReferenceOnEveryCpuLevel) {
    expectMatrixMatchesReference<CIpmMatrix3G, 1>(PixelFormat::kGray,
                                                  kvarn::simd::availableCpuLevels());
}

// Colour has one path only.
TEST(MatrixTest, ColorMatchesReference) {
    expectMatrixMatchesReference<CIpmMatrix3C, 3>(PixelFormat::kColor,
                                                  {kvarn::simd::activeCpuLevel()});
}

std::vector<BYTE> filterGray(const Image& in, const std::vector<LONG>& k) {
    MemorySource source(in);
    CIpmMatrix3G filter;
    filter.setImageSource(&source);
    filter.setParameters(k.data());
    EXPECT_EQ(filter.initialize(), S_OK);
    return kvarn::test::pullLines(filter, {in.height});
}

Image uniform(DWORD width, DWORD height, BYTE value) {
    Image image = Image::blank(PixelFormat::kGray, width, height);
    std::fill(image.bytes.begin(), image.bytes.end(), value);
    return image;
}

TEST(MatrixTest, WorkedExamples) {
    std::mt19937 rng(2);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 33, 5, 33);
    EXPECT_EQ(filterGray(in, {0, 0, 0, 0, 256, 0, 0, 0, 0}), in.bytes);
    EXPECT_EQ(filterGray(uniform(20, 4, 200), std::vector<LONG>(9, 28)),
              std::vector<BYTE>(80, 196));
    EXPECT_EQ(filterGray(uniform(20, 4, 10), {0, 0, 0, 0, -1, 0, 0, 0, 0}),
              std::vector<BYTE>(80, 0));
    EXPECT_EQ(filterGray(uniform(20, 4, 255), {0, 0, 0, 0, 257, 0, 0, 0, 0}),
              std::vector<BYTE>(80, 255));
    // Sums far beyond 32 bits: 9 x 0x7FFFFFFF x 255 is still white, not a wrapped value.
    EXPECT_EQ(filterGray(uniform(20, 4, 255), std::vector<LONG>(9, 0x7FFFFFFF)),
              std::vector<BYTE>(80, 255));
    EXPECT_EQ(filterGray(uniform(20, 4, 255), std::vector<LONG>(9, -0x7FFFFFFF)),
              std::vector<BYTE>(80, 0));
}

TEST(MatrixTest, RequestsReadEachSourceLineOnceAndStopAtTheLast) {
    MemorySource source(Image::blank(PixelFormat::kGray, 6, 12));
    CIpmMatrix3G filter;
    filter.setImageSource(&source);
    const std::vector<LONG> k(9, 1);
    filter.setParameters(k.data());
    ASSERT_EQ(filter.initialize(), S_OK);
    std::vector<BYTE> out(5 * 6);
    const DWORD expected[] = {30, 30, 12};
    for (DWORD bytes : expected) {
        DWORD result = 0;
        EXPECT_EQ(filter.getLinesData(5, out.data(), &result), S_OK);
        EXPECT_EQ(result, bytes);
    }
    DWORD result = 7;
    EXPECT_EQ(filter.getLinesData(5, out.data(), &result), E_INVALIDARG);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(source.requests(), (std::vector<DWORD>{6, 5, 1}));
}

TEST(MatrixTest, AnyRequestPatternStaysInsideTheCache) {
    // One line, then the rest at once: the copy of the last line needs a row of its own.
    std::mt19937 rng(9);
    for (DWORD height : {2u, 3u, 4u, 7u}) {
        const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 9, height, 9);
        MemorySource source(in);
        CIpmMatrix3G filter;
        filter.setImageSource(&source);
        const std::vector<LONG> k = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        filter.setParameters(k.data());
        ASSERT_EQ(filter.initialize(), S_OK);
        EXPECT_EQ(kvarn::test::pullLines(filter, {1, height - 1}), referenceMatrix(in, k, 1).bytes)
            << height;
    }
}

TEST(MatrixTest, AFailedReadFiltersNothingAndTheNextRequestStartsAgain) {
    std::mt19937 rng(4);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 7, 6, 7);
    MemorySource source(in);
    source.failLinesAt(1, E_FAIL, 21);
    CIpmMatrix3G filter;
    filter.setImageSource(&source);
    const std::vector<LONG> k = {0, 10, 0, 10, 200, 10, 0, 10, 0};
    filter.setParameters(k.data());
    ASSERT_EQ(filter.initialize(), S_OK);
    std::vector<BYTE> out(6 * 7);
    DWORD result = 0;
    ASSERT_EQ(filter.getLinesData(2, out.data(), &result), S_OK);
    EXPECT_EQ(filter.getLinesData(2, out.data() + 14, &result), E_FAIL);
    EXPECT_EQ(result, 21u);
    ASSERT_EQ(filter.getLinesData(4, out.data() + 14, &result), S_OK);
    EXPECT_EQ(out, referenceMatrix(in, k, 1).bytes);
}

TEST(MatrixTest, InitializeAgainWithWiderLinesStartsAFreshCache) {
    std::mt19937 rng(12);
    const Image narrow = kvarn::test::randomImage(rng, PixelFormat::kGray, 4, 9, 4);
    const Image wide = kvarn::test::randomImage(rng, PixelFormat::kGray, 50, 9, 56);
    MemorySource first(narrow), second(wide);
    CIpmMatrix3G filter;
    const std::vector<LONG> k = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    filter.setImageSource(&first);
    filter.setParameters(k.data());
    ASSERT_EQ(filter.initialize(), S_OK);
    kvarn::test::pullLines(filter, {8});
    filter.setImageSource(&second);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(filter, {1, 8}), referenceMatrix(wide, k, 1).bytes);
}

TEST(MatrixTest, SourceLinesShorterThanTheirPixelsAreRefused) {
    MemorySource colour(Image::blank(5, 3, 14, 14));  // 5 colour pixels need 15 bytes
    CIpmMatrix3C filter;
    filter.setImageSource(&colour);
    EXPECT_EQ(filter.initialize(), E_INVALIDARG);
    EXPECT_EQ(colour.uninitializeCount(), 1);
    CIpmMatrix3G unconnected;
    EXPECT_EQ(unconnected.initialize(), E_POINTER);
    EXPECT_EQ(unconnected.setParameters(nullptr), E_POINTER);
}

// lookupLine finds the source lines the cache holds after a request (the last one read and the
// one read ahead), and no row for any other line or before the first initialize. A filter that
// never had a source is uninitialized without harm.
TEST(MatrixTest, LookupLineFindsOnlyTheCachedSourceLines) {
    std::mt19937 rng(4);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 6, 5, 6);
    MemorySource source(in);
    CIpmMatrix3G filter;
    const std::vector<LONG> k = {0, 0, 0, 0, 256, 0, 0, 0, 0};
    filter.setImageSource(&source);
    filter.setParameters(k.data());
    EXPECT_EQ(filter.lookupLine(0), nullptr) << "before initialize";
    ASSERT_EQ(filter.initialize(), S_OK);
    kvarn::test::pullLines(filter, {2});
    for (LONG line : {1, 2}) {
        const BYTE* row = filter.lookupLine(line);
        ASSERT_NE(row, nullptr) << line;
        EXPECT_TRUE(std::equal(row, row + 6, in.line(static_cast<DWORD>(line)))) << line;
    }
    for (LONG line : {-1, 0, 5, 99})
        EXPECT_EQ(filter.lookupLine(line), nullptr) << line;
    // filterLine needs the rows around its line: without them, or without a line to write, it
    // writes nothing.
    std::vector<BYTE> out(8, 0x5A);
    filter.filterLine(4, out.data());
    filter.filterLine(1, nullptr);
    EXPECT_EQ(out, std::vector<BYTE>(8, 0x5A));
    EXPECT_EQ(filter.uninitialize(), S_OK);
    CIpmMatrix3C alone;
    EXPECT_EQ(alone.uninitialize(), S_OK);
    EXPECT_EQ(alone.lookupLine(0), nullptr);
}

}  // namespace
