/*
 * Exercises the pass-through filter and two first stages, one that generates lines from a
 * repeating pattern and one that reads 24-bit BMP files. The first stages are used in the order
 * setParameters, initialize, then line requests, and a further initialize starts the output again
 * from the beginning. Pattern output is checked by byte position, however the lines are split into
 * calls. BMP files are written into a temporary folder, some built field by field and some spoiled
 * in one place, to check row order, colour order and refusals.
 */
#include "ipm/filters/test_sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::bmpFile;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::putLe16;
using kvarn::test::putLe32;
using kvarn::test::ReferenceCheck;
using kvarn::test::writeFile;

// ---- CIpmNull ----

TEST(NullFilterTest, PassesEveryByteThrough) {
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937&) {
        auto filter = std::make_unique<CIpmNull>();
        filter->setImageSource(&source);
        Image out = in;
        out.rowBytes = in.stride;  // padding included
        return FilterTrial{std::move(filter), std::move(out)};
    };
    kvarn::test::expectMatchesReference(check);
}

TEST(NullFilterTest, AcceptsANullSource) {
    CIpmNull filter;
    // A null source is accepted here; its absence is reported only by initialize.
    EXPECT_EQ(filter.setImageSource(nullptr), S_OK);
    EXPECT_EQ(filter.initialize(), E_POINTER);
}

// ---- CIpmFillSource ----

std::vector<BYTE> fillLines(CIpmFillSource& fill, const std::vector<DWORD>& pieces) {
    // Each call begins with initialize, so its output starts at the first pattern byte. The
    // entries of pieces are the line counts of the successive requests.
    EXPECT_EQ(fill.initialize(), S_OK);
    HRESULT hr = E_FAIL;
    auto out = kvarn::test::pullLines(fill, pieces, &hr);
    EXPECT_EQ(hr, S_OK);
    return out;
}

TEST(FillSourceTest, PatternRunsOnAcrossLinesAndCalls) {
    const BYTE pattern[] = {1, 2, 3};
    CIpmFillSource fill;
    ASSERT_EQ(fill.setParameters(4, 3, 1, 3, pattern), S_OK);
    EXPECT_EQ(fill.getImageWidth(), 4u);
    EXPECT_EQ(fill.getImageHeight(), 3u);
    EXPECT_EQ(fill.getLineBufferSize(), 4u);
    // With 4-byte lines and a 3-byte pattern, line two begins at pattern byte 4 mod 3 = 1 and
    // reads 2, 3, 1, 2; line three reads 3, 1, 2, 3.
    const std::vector<BYTE> expected = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
    EXPECT_EQ(fillLines(fill, {3}), expected);
    EXPECT_EQ(fillLines(fill, {1, 1, 1}), expected);  // initialize restarts the pattern
}

TEST(FillSourceTest, AnySplitGivesTheSameStream) {
    std::mt19937 rng(11);  // 32-bit results, so the DWORD conversions below are exact
    for (int trial = 0; trial < 50; ++trial) {
        const auto width = static_cast<DWORD>(1 + rng() % 20),
                   bpp = static_cast<DWORD>(1 + rng() % 3),
                   height = static_cast<DWORD>(1 + rng() % 12);
        // Patterns of 1 to 40 bytes meet lines of 1 to 60, so a pattern may repeat within a line
        // or stretch over several.
        std::vector<BYTE> pattern(1 + rng() % 40);
        for (BYTE& b : pattern)
            b = static_cast<BYTE>(rng());
        CIpmFillSource fill;
        fill.setParameters(width, height, bpp, static_cast<DWORD>(pattern.size()), pattern.data());
        std::vector<DWORD> pieces;
        // Each piece is between 1 and the lines left, so the loop ends and the pieces add up to
        // exactly height. For 7 lines it might give 3, 1, 3.
        for (DWORD left = height; left > 0;) {
            pieces.push_back(static_cast<DWORD>(1 + rng() % left));
            left -= pieces.back();
        }
        const auto out = fillLines(fill, pieces);
        ASSERT_EQ(out.size(), size_t{width} * bpp * height);
        for (size_t i = 0; i < out.size(); ++i) {
            // The expected byte depends only on its position in the whole stream, not on line or
            // call borders.
            ASSERT_EQ(out[i], pattern[i % pattern.size()]) << "trial " << trial << " byte " << i;
        }
    }
}

TEST(FillSourceTest, OneByteAndEmptyPatterns) {
    const BYTE one[] = {0x80};
    CIpmFillSource fill;
    fill.setParameters(5, 2, 3, 1, one);
    // 5 pixels x 3 bytes x 2 lines make 30 bytes.
    EXPECT_EQ(fillLines(fill, {2}), std::vector<BYTE>(30, 0x80));
    // No pattern: zero bytes.
    EXPECT_EQ(fill.setParameters(5, 2, 1, 0, nullptr), S_OK);
    // Zeros here also show that the new parameters replaced the earlier 0x80 pattern.
    EXPECT_EQ(fillLines(fill, {1, 1}), std::vector<BYTE>(10, 0));
    // A count without data is refused; the pattern stays empty.
    EXPECT_EQ(fill.setParameters(5, 2, 1, 4, nullptr), E_POINTER);
}

// ---- CIpmBmpSourceC ----

TEST(BmpSourceTest, ThreeByTwoFileGivesItsLastRowFirstInRedGreenBlue) {
    kvarn::test::TempDir folder;
    // 54 bytes of headers, then two rows of 3 x 3 = 9 pixel bytes, each padded to 12 because BMP
    // rows fill whole 4-byte units.
    std::vector<BYTE> file(54 + 2 * 12, 0);
    file[0] = 'B', file[1] = 'M';
    // The fields set are the pixel data offset, the info header size, width, height and, at 28,
    // the bits per pixel. The rest stay zero, which includes no compression.
    putLe32(file, 10, 54);
    putLe32(file, 14, 40);
    putLe32(file, 18, 3);
    putLe32(file, 22, 2);
    putLe16(file, 28, 24);
    // 0xEE marks the padding, so a padding byte that reached the output would be noticed.
    const BYTE rows[2][12] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE},
                              {11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE}};
    std::copy(rows[0], rows[0] + 12, file.begin() + 54);
    std::copy(rows[1], rows[1] + 12, file.begin() + 66);
    writeFile(folder.file("a.bmp"), file);

    CIpmBmpSourceC bmp;
    ASSERT_EQ(bmp.setParameters(folder.file("a.bmp").c_str()), S_OK);
    ASSERT_EQ(bmp.initialize(), S_OK);
    EXPECT_EQ(bmp.getImageWidth(), 3u);
    EXPECT_EQ(bmp.getImageHeight(), 2u);
    EXPECT_EQ(bmp.getLineBufferSize(), 9u);
    BYTE line[9];
    DWORD result = 0;
    // One line is requested and comes from rows[1], as BMP stores the bottom row first. Each
    // triple is reversed: 11, 12, 13 becomes 13, 12, 11.
    ASSERT_EQ(bmp.getLinesData(1, line, &result), S_OK);
    EXPECT_EQ(result, 9u);
    EXPECT_EQ(std::vector<BYTE>(line, line + 9),
              (std::vector<BYTE>{13, 12, 11, 16, 15, 14, 19, 18, 17}));
    // initialize starts again at the top.
    ASSERT_EQ(bmp.initialize(), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(kvarn::test::pullLines(bmp, {2}, &hr),
              (std::vector<BYTE>{13, 12, 11, 16, 15, 14, 19, 18, 17, 3, 2, 1, 6, 5, 4, 9, 8, 7}));
}

TEST(BmpSourceTest, MatchesReference) {
    kvarn::test::TempDir folder;
    int count = 0;
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.maxWidth = 40;
    check.trials = 40;
    // The BMP stage takes no source, so the one offered is ignored and the random image only
    // supplies the pixels for the file.
    check.build = [&](IIpmImageSource&, const Image& in, std::mt19937&) {
        Image expected = Image::blank(PixelFormat::kColor, in.width, in.height);
        for (DWORD y = 0; y < in.height; ++y) {
            // Copying only rowBytes leaves the random image's padding out of the file and of the
            // expected lines.
            std::copy(in.line(y), in.line(y) + in.rowBytes, expected.line(y));
        }
        const std::string path = folder.file("r" + std::to_string(count++) + ".bmp");
        writeFile(path, bmpFile(expected));
        auto bmp = std::make_unique<CIpmBmpSourceC>();
        // The path string is gone once this lambda returns, so the stage must hold the name itself
        // for the later initialize.
        bmp->setParameters(path.c_str());
        return FilterTrial{std::move(bmp), std::move(expected)};
    };
    kvarn::test::expectMatchesReference(check);
}

TEST(BmpSourceTest, FilesItCannotReadAreRefusedAtInitialize) {
    kvarn::test::TempDir folder;
    Image image = Image::blank(PixelFormat::kColor, 5, 4);
    // A row is 15 pixel bytes plus 1 of padding. Cutting 4 bytes from the end therefore loses 3
    // pixel bytes, while cutting 1 loses only padding.
    const std::vector<BYTE> good = bmpFile(image);
    struct {
        const char* what;
        // Damages a copy of the good file in one respect, so a refusal can be traced to that
        // alone.
        std::function<void(std::vector<BYTE>&)> spoil;
    } cases[] = {
        {"short header", [](std::vector<BYTE>& f) { f.resize(30); }},
        {"not BM", [](std::vector<BYTE>& f) { f[0] = 'X'; }},
        {"8 bits", [](std::vector<BYTE>& f) { putLe16(f, 28, 8); }},
        {"32 bits", [](std::vector<BYTE>& f) { putLe16(f, 28, 32); }},
        {"compressed", [](std::vector<BYTE>& f) { putLe32(f, 30, 1); }},
        {"palette offset", [](std::vector<BYTE>& f) { putLe32(f, 10, 54 + 1024); }},
        {"top-down", [](std::vector<BYTE>& f) { putLe32(f, 22, static_cast<uint32_t>(-4)); }},
        {"no width", [](std::vector<BYTE>& f) { putLe32(f, 18, 0); }},
        {"last row cut", [](std::vector<BYTE>& f) { f.resize(f.size() - 4); }},
        {"huge width", [](std::vector<BYTE>& f) { putLe32(f, 18, 0x7FFFFFFF); }},
    };
    for (const auto& c : cases) {
        std::vector<BYTE> file = good;
        c.spoil(file);
        const std::string path = folder.file("bad.bmp");
        writeFile(path, file);
        CIpmBmpSourceC bmp;
        bmp.setParameters(path.c_str());
        EXPECT_EQ(bmp.initialize(), E_FAIL) << c.what;
        EXPECT_EQ(bmp.getLineBufferSize(), 0u) << c.what;
        BYTE line[15];
        // Starts at 99 so that the 0 below must have been written by the call. After a refused
        // initialize the request still answers S_OK, and only the count shows that no line came.
        DWORD result = 99;
        EXPECT_EQ(bmp.getLinesData(1, line, &result), S_OK) << c.what;
        EXPECT_EQ(result, 0u) << c.what;
    }
    // The last row needs no padding of its own.
    std::vector<BYTE> unpadded = good;
    unpadded.resize(unpadded.size() - 1);
    writeFile(folder.file("ok.bmp"), unpadded);
    CIpmBmpSourceC bmp;
    bmp.setParameters(folder.file("ok.bmp").c_str());
    EXPECT_EQ(bmp.initialize(), S_OK);
}

TEST(BmpSourceTest, MissingFileAndOverlongNames) {
    kvarn::test::TempDir folder;
    CIpmBmpSourceC bmp;
    // Setting the name succeeds although the file does not exist; the error appears at initialize.
    ASSERT_EQ(bmp.setParameters(folder.file("missing.bmp").c_str()), S_OK);
    EXPECT_EQ(bmp.initialize(), HFILE_ERROR);

    // The longest accepted name is one character below kFileNameSize, which leaves room for the
    // terminating zero.
    const std::string longest(CIpmBmpSourceC::kFileNameSize - 1, 'a');
    EXPECT_EQ(bmp.setParameters(longest.c_str()), S_OK);
    const std::string tooLong(CIpmBmpSourceC::kFileNameSize, 'a');
    EXPECT_EQ(bmp.setParameters(tooLong.c_str()), E_INVALIDARG);
    EXPECT_EQ(bmp.initialize(), HFILE_ERROR);  // the refused name left none
    EXPECT_EQ(bmp.setParameters(nullptr), E_POINTER);
}

}  // namespace
