/*
 * Checks the table-lookup filters, gray with one 256-byte table and colour with three laid end to
 * end, against a plain byte-by-byte model and against small images worked out by hand. The random
 * checks build a new table and filter for each trial, while lookUp takes a filter through source,
 * parameters, initialize and one pull of the whole image. The remaining tests drive the filter
 * directly to fix its behaviour with a second source, short lines, a failing source and unusual
 * success codes. The last one compares the raw dump file with the delivered lines.
 */
#include "ipm/filters/table_lookup.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "ipm/every_cpu_level.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "ipm/trace.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

template <size_t N>
std::array<BYTE, N> randomTable(std::mt19937& rng) {
    // The array starts uninitialised; the loop must write all N entries before it is returned.
    std::array<BYTE, N> table;
    for (BYTE& b : table)
        b = static_cast<BYTE>(rng());
    return table;
}

// Byte c of pixel x maps through table c; the padding is not compared.
Image referenceLookup(const Image& in, const BYTE* table, DWORD bytesPerPixel) {
    Image out = Image::blank(in.width, in.height, in.rowBytes, in.stride);
    for (DWORD y = 0; y < in.height; ++y) {
        for (DWORD x = 0; x < in.width; ++x) {
            for (DWORD c = 0; c < bytesPerPixel; ++c) {
                const DWORD i = x * bytesPerPixel + c;
                // For colour, byte 1 of pixel 2 is i = 7 and is read from table[256 + value]. For
                // gray, c is only ever 0, so i equals x.
                out.line(y)[i] = table[256 * c + in.line(y)[i]];
            }
        }
    }
    return out;
}

// Wide enough for every kernel's vector loop and its tail; each CPU level in turn.
TEST(TableLookupTest, GrayMatchesReference) {
    ReferenceCheck check;
    check.input = PixelFormat::kGray;
    check.maxWidth = 600;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        // The table dies when this lambda returns, before the trial's lines can be pulled, so the
        // filter must keep its own entries from setParameters.
        const auto table = randomTable<256>(rng);
        auto filter = std::make_unique<CIpmTableLookupG>();
        filter->setImageSource(&source);
        filter->setParameters(table.data());
        return FilterTrial{std::move(filter), referenceLookup(in, table.data(), 1)};
    };
    kvarn::test::atEveryCpuLevel([&](auto) { kvarn::test::expectMatchesReference(check); });
}

TEST(TableLookupTest, ColorMatchesReference) {
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.maxWidth = 300;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        // 768 is 3 x 256, one table for each byte of a pixel.
        const auto table = randomTable<768>(rng);
        auto filter = std::make_unique<CIpmTableLookupC>();
        filter->setImageSource(&source);
        filter->setParameters(table.data());
        return FilterTrial{std::move(filter), referenceLookup(in, table.data(), 3)};
    };
    kvarn::test::atEveryCpuLevel([&](auto) { kvarn::test::expectMatchesReference(check); });
}

// Runs one filter over a source image in one call and answers the lines at the source stride.
template <class Filter>
std::vector<BYTE> lookUp(const Image& in, const BYTE* table) {
    // Declared before the filter, so it is destroyed after it and the filter's source pointer
    // stays valid throughout.
    MemorySource source(in);
    Filter filter;
    EXPECT_EQ(filter.setImageSource(&source), S_OK);
    EXPECT_EQ(filter.setParameters(table), S_OK);
    EXPECT_EQ(filter.initialize(), S_OK);
    // Starts as a failure, so the check below passes only if pullLines stores a success code.
    HRESULT hr = E_FAIL;
    auto out = kvarn::test::pullLines(filter, {in.height}, &hr);
    EXPECT_EQ(hr, S_OK);
    return out;
}

TEST(TableLookupTest, KnownTablesAndPaddingPassingThrough) {
    std::array<BYTE, 256> identity, invert;
    for (size_t i = 0; i < 256; ++i)
        identity[i] = static_cast<BYTE>(i), invert[i] = static_cast<BYTE>(255 - i);
    // Gray 5 x 2 at stride 8: bytes 5-7 of each line are padding.
    Image gray = Image::blank(5, 2, 5, 8);
    // The 16 bytes run 0, 17, 34 up to 255 without wrapping. No byte equals its own inverse, so
    // padding that was wrongly mapped would show.
    for (size_t i = 0; i < gray.bytes.size(); ++i)
        gray.bytes[i] = static_cast<BYTE>(i * 17);
    EXPECT_EQ(lookUp<CIpmTableLookupG>(gray, identity.data()), gray.bytes);
    // Starting from a copy leaves bytes 5-7 of each line as they were; only the five pixels are
    // inverted.
    std::vector<BYTE> inverted = gray.bytes;
    for (DWORD y = 0; y < 2; ++y) {
        for (DWORD x = 0; x < 5; ++x)
            inverted[y * 8 + x] = static_cast<BYTE>(255 - gray.bytes[y * 8 + x]);
    }
    EXPECT_EQ(lookUp<CIpmTableLookupG>(gray, invert.data()), inverted);

    // Colour: the first table all 0, the others identity.
    std::array<BYTE, 768> colour;
    for (size_t i = 0; i < 768; ++i)
        colour[i] = i < 256 ? 0 : static_cast<BYTE>(i % 256);
    Image rgb = Image::blank(2, 1, 6, 7);
    // 10 and 40 are the first bytes of the two pixels and become 0. 70 is padding: mapped as a
    // further pixel byte it would go through the first table and become 0 too.
    rgb.bytes = {10, 20, 30, 40, 50, 60, 70};
    EXPECT_EQ(lookUp<CIpmTableLookupC>(rgb, colour.data()),
              (std::vector<BYTE>{0, 20, 30, 0, 50, 60, 70}));
}

TEST(TableLookupTest, TakesOneSourceUntilUninitialized) {
    MemorySource first(Image::blank(PixelFormat::kGray, 4, 2));
    MemorySource second(Image::blank(PixelFormat::kGray, 4, 2));
    CIpmTableLookupG filter;
    EXPECT_EQ(filter.setImageSource(&first), S_OK);
    // The refusal must leave the first source in place; the count of 0 below shows that initialize
    // did not go to the second.
    EXPECT_EQ(filter.setImageSource(&second), E_FAIL);
    EXPECT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(second.initializeCount(), 0);
    EXPECT_EQ(filter.uninitialize(), S_OK);
    EXPECT_EQ(filter.setImageSource(&second), S_OK);
    EXPECT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(second.initializeCount(), 1);
    EXPECT_EQ(filter.setParameters(nullptr), E_POINTER);
}

TEST(TableLookupTest, SourceLinesShorterThanTheWidthAreMappedWithinEachLine) {
    // A source that claims 20 pixels in lines of 4 bytes: the mapping stays in the 8 bytes asked.
    Image in = Image::blank(20, 2, 4, 4);
    in.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    std::array<BYTE, 256> plusOne;
    // Adding one, unlike identity, exposes a byte mapped twice: 5 would come out as 7 if the first
    // line's mapping ran on into the second. The cast wraps 255 to 0.
    for (size_t i = 0; i < 256; ++i)
        plusOne[i] = static_cast<BYTE>(i + 1);
    EXPECT_EQ(lookUp<CIpmTableLookupG>(in, plusOne.data()),
              (std::vector<BYTE>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TableLookupTest, FailedSourceInitializeStillGivesSizes) {
    MemorySource source(Image::blank(7, 3, 7, 9));
    source.failInitialize(E_OUTOFMEMORY);
    CIpmTableLookupG filter;
    filter.setImageSource(&source);
    // The source's own error code comes back unchanged, yet the sizes are still taken over. The
    // line size is the stride of 9, not the 7 pixel bytes.
    EXPECT_EQ(filter.initialize(), E_OUTOFMEMORY);
    EXPECT_EQ(filter.getImageWidth(), 7u);
    EXPECT_EQ(filter.getImageHeight(), 3u);
    EXPECT_EQ(filter.getLineBufferSize(), 9u);
}

// A success code other than S_OK passes the lines on unmapped.
class SuccessCodeSource : public MemorySource {
  public:
    using MemorySource::MemorySource;
    // Lets the base class fill the buffer and the count, then replaces its status with 1, which is
    // not S_OK but does not count as a failure either.
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        MemorySource::getLinesData(nLine, pImageBuffer, lpdwResult);
        return 1;
    }
};

TEST(TableLookupTest, OtherSuccessCodesLeaveLinesUnmapped) {
    Image in = Image::blank(PixelFormat::kGray, 3, 1);
    in.bytes = {1, 2, 3};
    SuccessCodeSource source(in);
    // With this table any mapping would turn 1, 2, 3 into zeros, so unchanged bytes prove that the
    // lookup was skipped.
    std::array<BYTE, 256> zero{};
    CIpmTableLookupG filter;
    filter.setImageSource(&source);
    filter.setParameters(zero.data());
    ASSERT_EQ(filter.initialize(), S_OK);
    BYTE out[3];
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(1, out, &result), 1);
    EXPECT_EQ(std::vector<BYTE>(out, out + 3), in.bytes);
    EXPECT_EQ(result, 3u);
}

TEST(TableLookupTest, RegisteredDumpHoldsTheDeliveredLines) {
    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    // Cleared here and again at the end, so that no trace state passes between this test and
    // others.
    resetTrace();
    registry.setString(kvarn::test::kDebugKey, "LogDir", folder.str());
    registry.setDword(kvarn::test::kDebugKey, "RawFlagIPM", 1);
    registry.setDword(kvarn::test::kDebugKey + "\\IPM", "IpmTableLookup", 1);
    ASSERT_EQ(rawStart("KvarnIPMRaw.txt", "Kvar"), 1);

    std::mt19937 rng(7);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 10, 3, 12);
    std::array<BYTE, 256> invert;
    for (size_t i = 0; i < 256; ++i)
        invert[i] = static_cast<BYTE>(255 - i);
    const auto out = lookUp<CIpmTableLookupG>(in, invert.data());
    // Both sides hold 3 lines of 12 bytes, 36 in all, padding included. The filter inside lookUp
    // is already destroyed when the file is read.
    EXPECT_EQ(kvarn::test::readFile(folder.file("IpmTableLookup0001.raw")),
              std::string(out.begin(), out.end()));
    const auto record =
        kvarn::test::lines(kvarn::test::readTextFile(folder.file("KvarnIPMRaw.txt")));
    // Must stop the test on a mismatch, because the lines below index up to record[6].
    ASSERT_EQ(record.size(), 7u);
    EXPECT_EQ(record[4], "Filename : " + folder.str() + "\\IpmTableLookup0001.raw");
    EXPECT_EQ(record[5], "  CIpmTableLookup::");
    EXPECT_EQ(record[6], "    width = 10, height = 3, buffersize = 12");
    resetTrace();
}

}  // namespace
