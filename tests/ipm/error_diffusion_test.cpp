#include "ipm/filters/error_diffusion.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "ipm/kit/filter_kit.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

// White when value and error reach 255; the rest of the value is handed on.
Image reference1G(const Image& in) {
    Image out = Image::blank(in.width, in.height, in.rowBytes, in.stride);
    int carried = 127;
    for (DWORD y = 0; y < in.height; ++y) {
        for (DWORD x = 0; x < in.width; ++x) {
            const int t = in.line(y)[x] + carried;
            out.line(y)[x] = t >= 255 ? 255 : 0;
            carried = t >= 255 ? t - 255 : t;
        }
    }
    return out;
}

TEST(ErrorDiffusion1GTest, MatchesReference) {
    ReferenceCheck check;
    check.input = PixelFormat::kGray;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937&) {
        auto filter = std::make_unique<CIpmErrorDiffusion1G>();
        filter->setImageSource(&source);
        filter->setParameters();
        return FilterTrial{std::move(filter), reference1G(in)};
    };
    kvarn::test::expectMatchesReference(check);
}

// Two error rows over positions -1 ... width, in the order of operations of one pixel:
// the error to the right and the incoming error shifted down by 8, the pixel decided, then the
// error passed on: k0 right, k1 below behind, k2 below, k3 below ahead (assigned). Words wrap.
Image reference2G(const Image& in, const std::array<LONG, 4>& k) {
    Image out = Image::blank(in.width, in.height, in.rowBytes, in.stride);
    out.bytes = in.bytes;
    const int w = static_cast<int>(in.width);
    std::vector<uint32_t> rows[2] = {std::vector<uint32_t>(in.width + 2),
                                     std::vector<uint32_t>(in.width + 2)};
    for (DWORD y = 0; y < in.height; ++y) {
        const int d = y % 2 == 0 ? -1 : 1;
        std::vector<uint32_t>& incoming = rows[y % 2];
        std::vector<uint32_t>& outgoing = rows[1 - y % 2];
        const auto at = [](std::vector<uint32_t>& row, int x) -> uint32_t& {
            return row[static_cast<size_t>(x + 1)];
        };
        const int x0 = d < 0 ? w - 1 : 0;
        at(outgoing, x0) = 0;
        uint32_t right = 0;
        for (int i = 0, x = x0; i < w; ++i, x += d) {
            const int e = static_cast<int32_t>(right + at(incoming, x)) >> 8;
            const int t = out.line(y)[x] + e;
            int passed = t >= 255 ? t - 255 : t < 0 ? 0 : t;
            out.line(y)[x] = t >= 255 ? 255 : 0;
            const auto err = static_cast<uint32_t>(passed);
            right = static_cast<uint32_t>(k[0]) * err;
            at(outgoing, x - d) += static_cast<uint32_t>(k[1]) * err;
            at(outgoing, x) += static_cast<uint32_t>(k[2]) * err;
            at(outgoing, x + d) = static_cast<uint32_t>(k[3]) * err;
        }
    }
    return out;
}

TEST(ErrorDiffusion2GTest, MatchesReference) {
    ReferenceCheck check;
    check.input = PixelFormat::kGray;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        auto filter = std::make_unique<CIpmErrorDiffusion2G>();
        filter->setImageSource(&source);
        std::array<LONG, 4> k = {75, 52, 75, 52};
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 0) {
            filter->setParameters();
        } else {
            // Weights near the usual ones, any small ones, or large ones whose errors wrap.
            const LONG high = kind == 1 ? 128 : kind == 2 ? 400 : 0x7FFFFFFF;
            std::uniform_int_distribution<LONG> weight(kind == 1 ? 0 : -high, high);
            for (LONG& v : k)
                v = weight(rng);
            filter->setParameters(k.data());
        }
        return FilterTrial{std::move(filter), reference2G(in, k)};
    };
    kvarn::test::expectMatchesReference(check);
}

// The lines of an image through a filter in the given pieces.
template <class Filter>
std::vector<BYTE> halftone(const Image& in, const LONG* k = nullptr,
                           std::vector<DWORD> pieces = {}) {
    MemorySource source(in);
    Filter filter;
    filter.setImageSource(&source);
    if constexpr (std::is_same_v<Filter, CIpmErrorDiffusion2G>) {
        if (k)
            filter.setParameters(k);
        else
            filter.setParameters();
    }
    EXPECT_EQ(filter.initialize(), S_OK);
    if (pieces.empty())
        pieces = {in.height};
    HRESULT hr = E_FAIL;
    auto out = kvarn::test::pullLines(filter, pieces, &hr);
    EXPECT_EQ(hr, S_OK);
    return out;
}

Image constant(DWORD width, DWORD height, BYTE value, DWORD stride = 0) {
    Image image = Image::blank(width, height, width, stride ? stride : width);
    std::fill(image.bytes.begin(), image.bytes.end(), value);
    return image;
}

TEST(ErrorDiffusionTest, WorkedExamples) {
    // 1G on 128: 255, 0, 255, 0 ... while the carried error runs 0, 128, 1, 129, 2 ...
    const auto mid = halftone<CIpmErrorDiffusion1G>(constant(20, 3, 128), nullptr, {1, 2});
    for (size_t i = 0; i < mid.size(); ++i)
        ASSERT_EQ(mid[i], i % 2 ? 0 : 255) << i;
    EXPECT_EQ(halftone<CIpmErrorDiffusion1G>(constant(9, 4, 0)), std::vector<BYTE>(36, 0));
    EXPECT_EQ(halftone<CIpmErrorDiffusion1G>(constant(9, 4, 255)), std::vector<BYTE>(36, 255));
    EXPECT_EQ(halftone<CIpmErrorDiffusion2G>(constant(9, 4, 0)), std::vector<BYTE>(36, 0));
    EXPECT_EQ(halftone<CIpmErrorDiffusion2G>(constant(9, 4, 255)), std::vector<BYTE>(36, 255));

    // 2G without weights: a plain threshold at 255.
    Image ramp = Image::blank(PixelFormat::kGray, 256, 1);
    for (DWORD x = 0; x < 256; ++x)
        ramp.bytes[x] = static_cast<BYTE>(x);
    const LONG none[4] = {};
    std::vector<BYTE> threshold(256, 0);
    threshold[255] = 255;
    EXPECT_EQ(halftone<CIpmErrorDiffusion2G>(ramp, none), threshold);

    // The whole error to the next pixel: the first line runs from its last pixel, the second
    // from its first; the padding behind the pixels stays as it was.
    Image lines = Image::blank(3, 2, 3, 5);
    lines.bytes = {0, 1, 254, 77, 78, 0, 1, 254, 77, 78};
    const LONG forward[4] = {256, 0, 0, 0};
    EXPECT_EQ(halftone<CIpmErrorDiffusion2G>(lines, forward),
              (std::vector<BYTE>{0, 255, 0, 77, 78, 0, 0, 255, 77, 78}));
}

TEST(ErrorDiffusionTest, SourceFailures) {
    Image in = constant(4, 3, 200);
    // 1G halftones whatever the source says, as long as it reports bytes; 2G only after S_OK,
    // and always reports nLine x line size.
    const struct {
        DWORD reported;
        bool oneG;
        bool halftoned;
        DWORD result;
    } cases[] = {
        {5, true, true, 5},
        {0, true, false, 0},
        {5, false, false, 8},
    };
    for (const auto& c : cases) {
        MemorySource source(in);
        source.failLinesAt(0, E_FAIL, c.reported);
        std::unique_ptr<IIpmImageSource> filter;
        if (c.oneG) {
            auto f = std::make_unique<CIpmErrorDiffusion1G>();
            f->setImageSource(&source);
            filter = std::move(f);
        } else {
            auto f = std::make_unique<CIpmErrorDiffusion2G>();
            f->setImageSource(&source);
            f->setParameters();
            filter = std::move(f);
        }
        ASSERT_EQ(filter->initialize(), S_OK);
        std::vector<BYTE> out(8, 200);
        DWORD result = 999;
        EXPECT_EQ(filter->getLinesData(2, out.data(), &result), E_FAIL);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out != std::vector<BYTE>(8, 200), c.halftoned);
    }
    for (HRESULT code : {E_OUTOFMEMORY, E_INVALIDARG}) {
        MemorySource source(in);
        source.failInitialize(code);
        CIpmErrorDiffusion1G one;
        CIpmErrorDiffusion2G two;
        one.setImageSource(&source);
        two.setImageSource(&source);
        EXPECT_EQ(one.initialize(), code);
        EXPECT_EQ(two.initialize(), code);
    }
    CIpmErrorDiffusion2G unconnected;
    EXPECT_EQ(unconnected.initialize(), E_POINTER);
}

TEST(ErrorDiffusionTest, InitializeAgainMakesRowsForTheNewLines) {
    std::mt19937 rng(11);
    const Image narrow = kvarn::test::randomImage(rng, PixelFormat::kGray, 4, 5, 4);
    const Image wide = kvarn::test::randomImage(rng, PixelFormat::kGray, 60, 7, 64);
    MemorySource first(narrow), second(wide);
    CIpmErrorDiffusion2G filter;
    filter.setImageSource(&first);
    filter.setParameters();
    ASSERT_EQ(filter.initialize(), S_OK);
    kvarn::test::pullLines(filter, {3});
    filter.setImageSource(&second);
    ASSERT_EQ(filter.initialize(), S_OK);
    Image expected = reference2G(wide, {75, 52, 75, 52});
    EXPECT_EQ(kvarn::test::pullLines(filter, {7}), expected.bytes);
}

// Initialized again for lines of the same size, the error rows start at 0 again; lines of no
// pixels pass as the source gave them.
TEST(ErrorDiffusionTest, InitializeAgainWithTheSameLinesStartsAfresh) {
    std::mt19937 rng(12);
    const Image first = kvarn::test::randomImage(rng, PixelFormat::kGray, 30, 6, 32);
    const Image second = kvarn::test::randomImage(rng, PixelFormat::kGray, 30, 5, 32);
    const Image empty = kvarn::test::randomImage(rng, PixelFormat::kGray, 0, 3, 4);
    MemorySource one(first), two(second), none(empty);
    CIpmErrorDiffusion2G filter;
    filter.setImageSource(&one);
    filter.setParameters();
    ASSERT_EQ(filter.initialize(), S_OK);
    kvarn::test::pullLines(filter, {4});
    filter.setImageSource(&two);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(filter, {2, 3}), reference2G(second, {75, 52, 75, 52}).bytes);

    filter.setImageSource(&none);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(filter, {3}), empty.bytes);
}

}  // namespace
