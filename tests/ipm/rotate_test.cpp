#include "ipm/filters/rotate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "kit/test_env.h"
#include "scale_reference.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::pixelBytes;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

LONG colorMode(PixelFormat format) {
    return format == PixelFormat::kBitonal ? 0 : format == PixelFormat::kGray ? 2 : 5;
}

DWORD fileLineBytes(PixelFormat format, DWORD width, DWORD boundary) {
    const DWORD bits = format == PixelFormat::kBitonal ? 1 : format == PixelFormat::kGray ? 8 : 24;
    return boundary * ((bits * width + 8 * boundary - 1) / (8 * boundary));
}

// The stored form: `header` bytes, then each line's pixel bytes padded to `boundary`, with
// `filler` in header and padding.
std::vector<BYTE> storedImage(const Image& image, PixelFormat format, DWORD boundary, DWORD header,
                              BYTE filler = 0x5A) {
    const DWORD row = pixelBytes(format, image.width);
    const DWORD line = fileLineBytes(format, image.width, boundary);
    std::vector<BYTE> file(header + size_t{line} * image.height, filler);
    for (DWORD y = 0; y < image.height; ++y)
        std::copy(image.line(y), image.line(y) + row, file.begin() + header + size_t{y} * line);
    return file;
}

// The source pixel for output pixel x of output line y, after the table of the four angles.
void sourcePixel(LONG angle, DWORD ws, DWORD hs, DWORD x, DWORD y, DWORD& row, DWORD& column) {
    switch (angle) {
        case 0:
            row = y, column = x;
            break;
        case 90:
            row = hs - 1 - x, column = y;
            break;
        case 180:
            row = hs - 1 - y, column = ws - 1 - x;
            break;
        default:
            row = x, column = ws - 1 - y;
            break;
    }
}

// The reference model: every output pixel fetched from its source pixel. Bitonal lines carry 0
// bits after their last pixel, except at 0 degrees, where the stored bytes are copied.
Image referenceRotation(const Image& in, PixelFormat format, LONG angle) {
    const bool turn = angle == 90 || angle == 270;
    const DWORD width = turn ? in.height : in.width, height = turn ? in.width : in.height;
    if (format == PixelFormat::kBitonal && angle == 0) {
        Image out = Image::blank(format, width, height);
        for (DWORD y = 0; y < height; ++y)
            std::copy(in.line(y), in.line(y) + out.rowBytes, out.line(y));
        return out;
    }
    Image out = Image::blank(format, width, height);
    const DWORD bpp = format == PixelFormat::kColor ? 3 : 1;
    for (DWORD y = 0; y < height; ++y) {
        for (DWORD x = 0; x < width; ++x) {
            DWORD row = 0, column = 0;
            sourcePixel(angle, in.width, in.height, x, y, row, column);
            if (format == PixelFormat::kBitonal) {
                if (in.bit(column, row))
                    out.line(y)[x / 8] |= static_cast<BYTE>(0x80 >> x % 8);
            } else {
                for (DWORD k = 0; k < bpp; ++k)
                    out.line(y)[x * bpp + k] = in.line(row)[column * bpp + k];
            }
        }
    }
    return out;
}

struct Stored {
    std::string path;
    DWORD boundary;
    DWORD header;
};

std::unique_ptr<CIpmImageSourceRotate> rotation(PixelFormat format, DWORD width, DWORD height,
                                                LONG angle, const Stored& stored) {
    auto filter = std::make_unique<CIpmImageSourceRotate>();
    EXPECT_EQ(filter->setParameters(colorMode(format), static_cast<LONG>(width),
                                    static_cast<LONG>(height), static_cast<LONG>(stored.boundary),
                                    static_cast<LONG>(stored.header), angle, stored.path.c_str()),
              S_OK);
    return filter;
}

// Every output line of `filter`, pulled in `pieces` (cycled).
std::vector<BYTE> pullAll(IIpmImageSource& filter, DWORD piece) {
    std::vector<DWORD> pieces;
    for (DWORD left = filter.getImageHeight(); left > 0; left -= std::min(piece, left))
        pieces.push_back(std::min(piece, left));
    HRESULT hr = E_FAIL;
    std::vector<BYTE> lines = kvarn::test::pullLines(filter, pieces, &hr);
    EXPECT_EQ(hr, S_OK);
    return lines;
}

// Random images of odd sizes stored with random boundaries and headers, every angle and colour
// mode, pulled in random splits, against the reference model, at every CPU level.
TEST(RotateTest, EveryAngleAndColourModeMatchesTheReference) {
    kvarn::test::TempDir folder;
    int file = 0;
    for (PixelFormat format : {PixelFormat::kBitonal, PixelFormat::kGray, PixelFormat::kColor}) {
        for (LONG angle : {0, 90, 180, 270}) {
            ReferenceCheck check;
            check.input = format;
            check.maxWidth = 45;
            check.maxHeight = 45;
            check.maxPadding = 0;
            check.trials = 40;
            check.seed = static_cast<uint32_t>(1000 + angle + 7 * colorMode(format));
            check.build = [&](IIpmImageSource&, const Image& in, std::mt19937& rng) {
                const Stored stored{folder.file("image" + std::to_string(file++) + ".raw"),
                                    1 + static_cast<DWORD>(rng() % 8),
                                    static_cast<DWORD>(rng() % 3 == 0 ? 0 : rng() % 60)};
                kvarn::test::writeFile(stored.path,
                                       storedImage(in, format, stored.boundary, stored.header,
                                                   static_cast<BYTE>(rng())));
                return FilterTrial{rotation(format, in.width, in.height, angle, stored),
                                   referenceRotation(in, format, angle)};
            };
            kvarn::test::forEachCpuLevel([&] { kvarn::test::expectMatchesReference(check); });
        }
    }
}

TEST(RotateTest, GrayThreeByTwo) {
    kvarn::test::TempDir folder;
    Image in = Image::blank(PixelFormat::kGray, 3, 2);
    in.bytes = {'a', 'b', 'c', 'd', 'e', 'f'};
    const Stored stored{folder.file("g.raw"), 1, 0};
    kvarn::test::writeFile(stored.path, in.bytes);
    const struct {
        LONG angle;
        DWORD width;
        std::string lines;
    } cases[] = {{0, 3, "abcdef"}, {90, 2, "daebfc"}, {180, 3, "fedcba"}, {270, 2, "cfbead"}};
    for (const auto& c : cases) {
        auto filter = rotation(PixelFormat::kGray, 3, 2, c.angle, stored);
        ASSERT_EQ(filter->initialize(), S_OK);
        EXPECT_EQ(filter->getImageWidth(), c.width);
        EXPECT_EQ(filter->getLineBufferSize(), c.width);
        EXPECT_EQ(filter->getImageHeight(), 6 / c.width);
        const std::vector<BYTE> lines = pullAll(*filter, 1);
        EXPECT_EQ(std::string(lines.begin(), lines.end()), c.lines) << c.angle;
    }
}

// Images large enough that a turned image takes several strips and each strip several reads:
// one line a call, 64 and all at once give the reference's bytes.
TEST(RotateTest, LargeImagesGiveTheSameLinesInAnyRequestSize) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(77);
    const struct {
        PixelFormat format;
        DWORD width, height, boundary;
    } cases[] = {
        {PixelFormat::kGray, 1301, 2500, 4},  // 1,301 lines of 2,500 bytes: two strips at 90
        {PixelFormat::kColor, 700, 1500, 1},
        {PixelFormat::kBitonal, 999, 1203, 2},
    };
    for (const auto& c : cases) {
        const Image in = kvarn::test::randomImage(rng, c.format, c.width, c.height,
                                                  pixelBytes(c.format, c.width));
        const Stored stored{folder.file("large.raw"), c.boundary, 3};
        kvarn::test::writeFile(stored.path, storedImage(in, c.format, c.boundary, 3));
        for (LONG angle : {90, 270, 180}) {
            const Image expected = referenceRotation(in, c.format, angle);
            for (DWORD piece : {DWORD{1}, DWORD{64}, expected.height}) {
                auto filter = rotation(c.format, c.width, c.height, angle, stored);
                ASSERT_EQ(filter->initialize(), S_OK);
                EXPECT_TRUE(pullAll(*filter, piece) == expected.bytes)
                    << "mode " << colorMode(c.format) << ", " << angle << " degrees, " << piece
                    << " lines a call";
            }
        }
    }
}

TEST(RotateTest, FourQuarterTurnsGiveTheSourceBack) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(5);
    for (PixelFormat format : {PixelFormat::kBitonal, PixelFormat::kGray, PixelFormat::kColor}) {
        Image image = kvarn::test::randomImage(rng, format, 37, 21, pixelBytes(format, 37));
        if (format == PixelFormat::kBitonal) {  // bits after the last pixel are not carried
            for (DWORD y = 0; y < image.height; ++y)
                image.line(y)[4] &= 0xF8;
        }
        Image turned = image;
        for (int turn = 0; turn < 4; ++turn) {
            const Stored stored{folder.file("turn" + std::to_string(turn) + ".raw"), 1, 0};
            kvarn::test::writeFile(stored.path, turned.bytes);
            auto filter = rotation(format, turned.width, turned.height, 90, stored);
            ASSERT_EQ(filter->initialize(), S_OK);
            Image next = Image::blank(format, filter->getImageWidth(), filter->getImageHeight());
            next.bytes = pullAll(*filter, 5);
            turned = next;
        }
        EXPECT_EQ(turned.width, image.width);
        EXPECT_TRUE(turned.bytes == image.bytes) << "mode " << colorMode(format);
    }
}

// A file that ends early: lines it holds whole come out, the request that needs a missing byte
// fails with HFILE_ERROR; gray and colour lines are zero then, never stale.
TEST(RotateTest, MissingAndShortFilesFailCleanly) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(3);
    for (PixelFormat format : {PixelFormat::kBitonal, PixelFormat::kGray, PixelFormat::kColor}) {
        const Image in = kvarn::test::randomImage(rng, format, 20, 10, pixelBytes(format, 20));
        const std::vector<BYTE> whole = storedImage(in, format, 4, 7);
        const size_t line = fileLineBytes(format, 20, 4);
        const Stored stored{folder.file("short.raw"), 4, 7};
        // Without the last line's padding the image is whole.
        kvarn::test::writeFile(
            stored.path,
            {whole.begin(), whole.end() - static_cast<long>(line - pixelBytes(format, 20))});
        for (LONG angle : {0, 90, 180, 270}) {
            auto filter = rotation(format, 20, 10, angle, stored);
            ASSERT_EQ(filter->initialize(), S_OK);
            EXPECT_TRUE(pullAll(*filter, 3) == referenceRotation(in, format, angle).bytes);
        }
        // Cut inside line 6: at 0 degrees lines 0 ... 5 come out.
        kvarn::test::writeFile(
            stored.path, {whole.begin(), whole.begin() + 7 + 6 * static_cast<long>(line) + 1});
        for (LONG angle : {0, 90, 180, 270}) {
            auto filter = rotation(format, 20, 10, angle, stored);
            ASSERT_EQ(filter->initialize(), S_OK);
            const DWORD stride = filter->getLineBufferSize();
            const DWORD good =
                angle == 0 && format != PixelFormat::kBitonal ? 6 : 0;  // bitonal loads all
            std::vector<BYTE> lines(size_t{stride} * 10, 0xEE);
            DWORD result = 0;
            if (good > 0) {
                ASSERT_EQ(filter->getLinesData(good, lines.data(), &result), S_OK);
            }
            result = 0xABCD;
            EXPECT_EQ(filter->getLinesData(2, lines.data(), &result), HFILE_ERROR) << angle;
            if (format == PixelFormat::kBitonal) {
                EXPECT_EQ(result, 0xABCDu);  // a failed load reports nothing
            } else {
                EXPECT_EQ(result, 2 * stride);
                EXPECT_EQ(std::count(lines.begin(), lines.begin() + 2 * stride, 0),
                          static_cast<std::ptrdiff_t>(2 * stride));
            }
        }
    }
    auto filter = rotation(PixelFormat::kGray, 3, 3, 90, Stored{folder.file("missing.raw"), 1, 0});
    EXPECT_EQ(filter->initialize(), HFILE_ERROR);
}

TEST(RotateTest, RequestsPastTheLastLineAndBeforeInitializeAreRefused) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(4);
    for (PixelFormat format : {PixelFormat::kBitonal, PixelFormat::kGray, PixelFormat::kColor}) {
        const Image in = kvarn::test::randomImage(rng, format, 9, 6, pixelBytes(format, 9));
        const Stored stored{folder.file("r.raw"), 1, 0};
        kvarn::test::writeFile(stored.path, storedImage(in, format, 1, 0));
        for (LONG angle : {0, 90}) {
            auto filter = rotation(format, 9, 6, angle, stored);
            const DWORD stride = filter->getLineBufferSize(), height = filter->getImageHeight();
            std::vector<BYTE> lines(size_t{stride} * (height + 1), 0xEE);
            DWORD result = 1;
            EXPECT_EQ(filter->getLinesData(1, lines.data(), &result), E_FAIL);
            ASSERT_EQ(filter->initialize(), S_OK);
            EXPECT_EQ(filter->getLinesData(height + 1, lines.data(), &result), E_FAIL);
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(filter->getLinesData(0xFFFFFFFFu, lines.data(), &result), E_FAIL);
            result = 1;
            EXPECT_EQ(filter->getLinesData(0, lines.data(), &result), S_OK) << "no lines asked";
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), 0xEE),
                      static_cast<std::ptrdiff_t>(lines.size()));
            // The refused requests moved nothing: the whole image follows, then nothing more.
            EXPECT_TRUE(pullAll(*filter, height) == referenceRotation(in, format, angle).bytes);
            EXPECT_EQ(filter->getLinesData(1, lines.data(), &result), E_FAIL);
        }
    }
}

TEST(RotateTest, ParametersOutsideTheirRangesAreRefused) {
    const std::string name = "image.raw";
    const std::string longName(260, 'n');
    const std::string longestName(259, 'n');
    const struct {
        LONG mode, width, height, boundary, header, angle;
        const char* file;
        HRESULT expected;
    } cases[] = {
        {2, 4, 4, 1, 0, 45, name.c_str(), E_INVALIDARG},
        {2, 4, 4, 1, 0, -90, name.c_str(), E_INVALIDARG},
        {1, 4, 4, 1, 0, 90, name.c_str(), E_INVALIDARG},
        {2, 0, 4, 1, 0, 90, name.c_str(), E_INVALIDARG},
        {2, 4, -1, 1, 0, 90, name.c_str(), E_INVALIDARG},
        {2, 4, 4, 0, 0, 90, name.c_str(), E_INVALIDARG},  // no line alignment of 0 bytes
        {2, 4, 4, 1, -1, 90, name.c_str(), E_INVALIDARG},
        {5, 0x7FFFFFFF, 4, 1, 0, 0, name.c_str(), E_INVALIDARG},   // lines beyond 31 bits
        {5, 4, 0x7FFFFFFF, 1, 0, 90, name.c_str(), E_INVALIDARG},  // and so once turned
        {2, 4, 4, 1, 0, 90, longName.c_str(), E_INVALIDARG},
        {2, 4, 4, 1, 0, 90, nullptr, E_POINTER},
        {2, 4, 4, 1, 0, 270, longestName.c_str(), S_OK},
    };
    for (const auto& c : cases) {
        CIpmImageSourceRotate filter;
        EXPECT_EQ(
            filter.setParameters(c.mode, c.width, c.height, c.boundary, c.header, c.angle, c.file),
            c.expected)
            << c.mode << " " << c.width << " " << c.boundary << " " << c.angle;
        if (c.expected != S_OK) {
            EXPECT_EQ(filter.initialize(), E_FAIL);  // unusable until a call succeeds
        }
    }
}

}  // namespace
