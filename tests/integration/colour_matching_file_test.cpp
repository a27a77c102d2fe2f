// Colour-matching files through GetFactoryObject as a caller meets them: a file cut short in its
// header or its table is used as far as it goes (S_OK), the bytes it lacks count as 0: the gamma
// words and the table length read from what there is, the rest of the table 0. A table longer
// than 196,608 bytes is still refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/ipm.h"

namespace kvarn::test {
namespace {

constexpr size_t kCells = 32 * 32 * 32;
constexpr size_t kTableBytes = 6 * kCells;
constexpr size_t kHeaderBytes = 60;

std::vector<BYTE> colourMatchingFile(const std::vector<BYTE>& table, const WORD gamma[4],
                                     uint32_t length) {
    std::vector<BYTE> file(kHeaderBytes, 0);
    for (size_t i = 0; i < 4; ++i)
        putLe16(file, 46 + 2 * i, gamma[i]);
    putLe32(file, 56, length);
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

// What the filter makes of `file`: its bytes, 0 beyond them.
struct Loaded {
    WORD gamma[4] = {};
    std::vector<int8_t> table = std::vector<int8_t>(kTableBytes, 0);
    explicit Loaded(const std::vector<BYTE>& file) {
        std::vector<BYTE> header(
            file.begin(), file.begin() + static_cast<long>(std::min(file.size(), kHeaderBytes)));
        header.resize(kHeaderBytes, 0);
        for (size_t i = 0; i < 4; ++i)
            gamma[i] = static_cast<WORD>(header[46 + 2 * i] | header[47 + 2 * i] << 8);
        uint32_t length = 0;
        for (size_t i = 0; i < 4; ++i)
            length |= uint32_t{header[56 + i]} << (8 * i);
        const size_t present =
            file.size() > kHeaderBytes ? std::min<size_t>(file.size() - kHeaderBytes, length) : 0;
        std::copy_n(file.begin() + static_cast<long>(kHeaderBytes), present, table.begin());
    }
    void correct(BYTE* pixel) const {
        const size_t cell =
            size_t{pixel[0]} / 8 * 1024 + size_t{pixel[1]} / 8 * 32 + size_t{pixel[2]} / 8;
        BYTE out[3];
        for (size_t c = 0; c < 3; ++c) {
            const int x = pixel[c];
            const int offset = table[3 * cell + c], slope = table[3 * kCells + 3 * cell + c];
            out[c] = static_cast<BYTE>(std::clamp(x + offset + ((x % 8) * slope >> 3), 0, 255));
        }
        std::copy_n(out, 3, pixel);
    }
};

TEST(ColourMatchingFileTest, AFileCutShortIsUsedAsFarAsItGoes) {
    ScanLibrary library;
    ASSERT_TRUE(library.loaded());
    auto getFactoryObject =
        reinterpret_cast<decltype(&::GetFactoryObject)>(library.symbol("GetFactoryObject"));
    ASSERT_NE(getFactoryObject, nullptr);
    TempDir folder;
    std::mt19937 rng(13);
    std::vector<BYTE> table(kTableBytes);
    for (BYTE& b : table)
        b = static_cast<BYTE>(static_cast<int>(rng() % 41) - 20);
    const WORD gamma[4] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
    const std::vector<BYTE> full = colourMatchingFile(table, gamma, kTableBytes);
    // Pixels across the table, and many in its first cells (where a cut table still has bytes).
    std::vector<BYTE> pixels(3 * 512);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<BYTE>(i < 3 * 256 ? rng() : (i % 3 == 2 ? rng() : rng() % 8));
    struct Case {
        const char* what;
        size_t bytes;  // of the whole file
    };
    const Case cases[] = {
        {"empty", 0},
        {"header cut before the gamma words", 30},
        {"header cut inside the first gamma word", 47},
        {"header cut inside the table length", 58},
        {"header only", kHeaderBytes},
        {"table cut in its offsets", kHeaderBytes + 1000},
        {"table cut in its slopes", kHeaderBytes + kTableBytes / 2 + 5},
        {"table one byte short", full.size() - 1},
        {"whole", full.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<BYTE> file(full.begin(), full.begin() + static_cast<long>(c.bytes));
        const std::string path = folder.file("cut.clm");
        writeFile(path, file);
        Image line = Image::blank(PixelFormat::kColor, static_cast<DWORD>(pixels.size() / 3), 1);
        line.bytes = pixels;
        MemorySource source(line);
        std::unique_ptr<IIpmColorMatching> filter(
            static_cast<IIpmColorMatching*>(getFactoryObject("IIpmColorMatching")));
        ASSERT_NE(filter, nullptr);
        ASSERT_EQ(filter->setImageSource(&source), S_OK);
        WORD words[4] = {1, 2, 3, 4};
        ASSERT_EQ(filter->setParameters(path.c_str(), words), S_OK);
        const Loaded loaded(file);
        EXPECT_TRUE(std::equal(words, words + 4, loaded.gamma));
        ASSERT_EQ(filter->initialize(), S_OK);
        std::vector<BYTE> got = pixels;
        DWORD result = 0;
        ASSERT_EQ(filter->getLinesData(1, got.data(), &result), S_OK);
        std::vector<BYTE> expected = pixels;
        for (size_t i = 0; i < expected.size(); i += 3)
            loaded.correct(&expected[i]);
        EXPECT_TRUE(got == expected);
    }
    // A table longer than the filter's is refused and changes nothing.
    const std::string path = folder.file("long.clm");
    writeFile(path,
              colourMatchingFile(std::vector<BYTE>(kTableBytes + 1, 9), gamma, kTableBytes + 1));
    Image line = Image::blank(PixelFormat::kColor, static_cast<DWORD>(pixels.size() / 3), 1);
    line.bytes = pixels;
    MemorySource source(line);
    std::unique_ptr<IIpmColorMatching> filter(
        static_cast<IIpmColorMatching*>(getFactoryObject("IIpmColorMatching")));
    ASSERT_EQ(filter->setImageSource(&source), S_OK);
    EXPECT_EQ(filter->setParameters(path.c_str(), nullptr), E_FAIL);
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> got = pixels;
    DWORD result = 0;
    ASSERT_EQ(filter->getLinesData(1, got.data(), &result), S_OK);
    EXPECT_TRUE(got == pixels);
}

}  // namespace
}  // namespace kvarn::test
