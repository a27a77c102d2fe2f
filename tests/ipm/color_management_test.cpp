#include "ipm/filters/color_management.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "ipm/simd/cpu.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

constexpr size_t kCells = CIpmColorMatching::kCells;

// A colour-matching file: 46 bytes of anything, the gamma values, 2 more bytes, the table
// length, the table.
std::vector<BYTE> clmFile(const std::vector<BYTE>& table, const WORD gamma[4],
                          uint32_t length = 0xFFFFFFFF) {
    if (length == 0xFFFFFFFF)
        length = static_cast<uint32_t>(table.size());
    std::vector<BYTE> file(60, 0x5C);
    for (size_t i = 0; i < 4; ++i) {
        file[46 + 2 * i] = static_cast<BYTE>(gamma[i]);
        file[47 + 2 * i] = static_cast<BYTE>(gamma[i] >> 8);
    }
    for (size_t i = 0; i < 4; ++i)
        file[56 + i] = static_cast<BYTE>(length >> (8 * i));
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

size_t cellOf(int r, int g, int b) {
    return static_cast<size_t>((r / 8) * 1024 + (g / 8) * 32 + b / 8);
}

// X + offset + floor((X mod 8) x slope / 8), cut to 0 ... 255, from the cell of the pixel.
Image referenceMatching(const Image& in, const std::vector<BYTE>& table) {
    Image out = Image::blank(in.width, in.height, in.rowBytes, in.stride);
    out.bytes = in.bytes;
    for (DWORD y = 0; y < in.height; ++y) {
        for (DWORD x = 0; x < in.width; ++x) {
            const BYTE* p = in.line(y) + 3 * x;
            const size_t cell = cellOf(p[0], p[1], p[2]);
            for (size_t c = 0; c < 3; ++c) {
                const int offset = static_cast<int8_t>(table[3 * cell + c]);
                const int slope = static_cast<int8_t>(table[3 * kCells + 3 * cell + c]);
                const int v =
                    p[c] + offset + static_cast<int>(std::floor((p[c] % 8) * slope / 8.0));
                out.line(y)[3 * x + c] = static_cast<BYTE>(std::clamp(v, 0, 255));
            }
        }
    }
    return out;
}

class ColorMatchingTest : public ::testing::Test {
  protected:
    std::string write(const std::vector<BYTE>& bytes, const std::string& name = "table.clm") {
        const std::string path = folder.file(name);
        kvarn::test::writeFile(path, bytes);
        return path;
    }
    kvarn::test::TempDir folder;
};

TEST_F(ColorMatchingTest, MatchesReferenceWithARandomTableOnEveryCpuLevel) {
    std::mt19937 rng(17);
    std::vector<BYTE> table(CIpmColorMatching::kTableBytes);
    for (BYTE& b : table)
        b = static_cast<BYTE>(rng());
    const WORD gamma[4] = {1, 2, 3, 4};
    const std::string path = write(clmFile(table, gamma));
    for (auto level : kvarn::simd::availableCpuLevels()) {
        kvarn::simd::ScopedCpuLevel forced(level);
        ReferenceCheck check;
        check.input = PixelFormat::kColor;
        check.trials = 80;
        check.build = [&](IIpmImageSource& source, const Image& in, std::mt19937&) {
            auto filter = std::make_unique<CIpmColorMatching>();
            filter->setImageSource(&source);
            EXPECT_EQ(filter->setParameters(path.c_str(), nullptr), S_OK);
            return FilterTrial{std::move(filter), referenceMatching(in, table)};
        };
        SCOPED_TRACE(kvarn::simd::cpuLevelName(level));
        kvarn::test::expectMatchesReference(check);
    }
}

// One line of pixels through the table of a file.
std::vector<BYTE> match(const std::string& path, std::vector<BYTE> pixels,
                        HRESULT expectedLoad = S_OK) {
    Image in = Image::blank(PixelFormat::kColor, static_cast<DWORD>(pixels.size() / 3), 1);
    in.bytes = pixels;
    MemorySource source(in);
    CIpmColorMatching filter;
    filter.setImageSource(&source);
    WORD gamma[4] = {};
    EXPECT_EQ(filter.setParameters(path.c_str(), gamma), expectedLoad);
    EXPECT_EQ(filter.initialize(), S_OK);
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(1, pixels.data(), &result), S_OK);
    return pixels;
}

TEST_F(ColorMatchingTest, WorkedExamples) {
    const WORD gamma[4] = {220, 230, 240, 250};
    std::vector<BYTE> table(CIpmColorMatching::kTableBytes, 0);
    const std::vector<BYTE> pixels = {0, 0, 0, 255, 255, 255, 15, 0, 0, 250, 3, 4, 12, 200, 7};
    EXPECT_EQ(match(write(clmFile(table, gamma)), pixels), pixels);  // zeros change nothing

    // Red of cell (0, 0, 0) raised by 10; cell (1, 0, 0) red slope -16: R = 15 lies at 7 in
    // it, so red moves by floor(7 x -16 / 8) = -14.
    table[3 * cellOf(0, 0, 0)] = 10;
    table[3 * kCells + 3 * cellOf(15, 0, 0)] = static_cast<BYTE>(-16);
    table[3 * cellOf(250, 3, 4) + 0] = 100;  // cut at 255
    EXPECT_EQ(match(write(clmFile(table, gamma)), pixels),
              (std::vector<BYTE>{10, 0, 0, 255, 255, 255, 1, 0, 0, 255, 3, 4, 12, 200, 7}));

    // The gamma values come back in the order of the file; a shorter table is not an error.
    CIpmColorMatching filter;
    WORD got[4] = {};
    table.resize(1000);
    EXPECT_EQ(filter.setParameters(write(clmFile(table, gamma)).c_str(), got), S_OK);
    EXPECT_EQ(std::vector<WORD>(got, got + 4), (std::vector<WORD>{220, 230, 240, 250}));
}

// Files cut short are used as far as they go: tests/integration/colour_matching_file_test.cpp.
TEST_F(ColorMatchingTest, LongAndMissingFilesAreRefusedAndChangeNothing) {
    const WORD gamma[4] = {1, 1, 1, 1};
    std::vector<BYTE> table(CIpmColorMatching::kTableBytes, 7);
    const std::vector<BYTE> pixels = {1, 2, 3, 100, 150, 200};
    const struct {
        const char* what;
        std::vector<BYTE> file;
        HRESULT expected;
    } cases[] = {
        {"table longer than the correction table",
         clmFile(std::vector<BYTE>(CIpmColorMatching::kTableBytes + 3, 7), gamma), E_FAIL},
        {"length far beyond the file", clmFile({1, 2, 3}, gamma, 0x7FFFFFFF), E_FAIL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match(write(c.file, "bad.clm"), pixels, c.expected), pixels) << c.what;
    }
    EXPECT_EQ(match(folder.file("missing.clm"), pixels, HFILE_ERROR), pixels);
    // A folder: POSIX opens it and fails the read, Windows does not open it.
#ifdef _WIN32
    EXPECT_EQ(match(folder.str(), pixels, HFILE_ERROR), pixels);
#else
    EXPECT_EQ(match(folder.str(), pixels, E_FAIL), pixels);
#endif
}

TEST_F(ColorMatchingTest, LinesNeedATableAndUninitializeReleasesIt) {
    const WORD gamma[4] = {};
    const std::string path = write(clmFile({}, gamma));
    MemorySource source(Image::blank(PixelFormat::kColor, 2, 4));
    CIpmColorMatching filter;
    EXPECT_EQ(filter.setImageSource(nullptr), E_POINTER);
    filter.setImageSource(&source);
    ASSERT_EQ(filter.initialize(), S_OK);
    BYTE line[6];
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(1, line, &result), E_POINTER);
    // Loading twice replaces the table.
    EXPECT_EQ(filter.setParameters(path.c_str(), nullptr), S_OK);
    EXPECT_EQ(filter.setParameters(path.c_str(), nullptr), S_OK);
    EXPECT_EQ(filter.getLinesData(1, line, &result), S_OK);
    EXPECT_EQ(filter.uninitialize(), S_OK);
    filter.setImageSource(&source);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(filter.getLinesData(1, line, &result), E_POINTER);
    EXPECT_EQ(filter.setParameters(nullptr, nullptr), E_POINTER);
    // A failing source is answered before the table is looked at.
    source.failLinesAt(3, E_FAIL, 5);
    EXPECT_EQ(filter.getLinesData(1, line, &result), E_FAIL);
    EXPECT_EQ(result, 5u);
}

TEST(IcmTest, PassesLinesUnchangedAndKeepsTheProfileNames) {
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937&) {
        auto filter = std::make_unique<CIpmIcm>();
        filter->setImageSource(&source);
        filter->setParameters("sRGB.icm", "scanner.icm", "");
        Image out = in;
        return FilterTrial{std::move(filter), std::move(out)};
    };
    kvarn::test::expectMatchesReference(check);

    CIpmIcm icm;
    EXPECT_EQ(icm.setParameters("dest", "src", "third"), S_OK);
    EXPECT_EQ(icm.destinationProfile(), "dest");
    EXPECT_EQ(icm.sourceProfile(), "src");
    EXPECT_EQ(icm.otherText(), "third");
    EXPECT_EQ(icm.setParameters(L"wide dest", L"wide src", L"x"), S_OK);
    EXPECT_EQ(icm.destinationProfile(), "wide dest");
    EXPECT_EQ(icm.sourceProfile(), "wide src");
    // The C locale has no 8-bit form of the euro sign: the texts before it are kept.
    EXPECT_EQ(icm.setParameters(L"first", L"euro \u20ac", L"x"), E_FAIL);
    EXPECT_EQ(icm.destinationProfile(), "first");
    EXPECT_EQ(icm.sourceProfile(), "wide src");
    EXPECT_EQ(icm.setParameters("a", nullptr, "c"), E_POINTER);
    EXPECT_EQ(icm.initialize(), E_POINTER);
}

}  // namespace
