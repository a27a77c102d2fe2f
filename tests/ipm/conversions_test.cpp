#include "ipm/filters/conversions.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "scale_reference.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

// Weights that sometimes sum above 256 or go negative, so the wrap of the low 8 bits shows.
std::array<LONG, 3> randomWeights(std::mt19937& rng) {
    std::uniform_int_distribution<LONG> small(-300, 600), any(-0x7FFFFFFF, 0x7FFFFFFF);
    std::array<LONG, 3> w;
    for (LONG& v : w)
        v = rng() % 5 == 0 ? any(rng) : small(rng);
    return w;
}

// The low 8 bits of the signed 64-bit sum shifted right by 8.
BYTE low8(int64_t sum) {
    return static_cast<BYTE>(sum >> 8);
}

TEST(ColorToGrayTest, MatchesReferenceOnEveryCpuLevel) {
    ReferenceCheck check;
    check.input = PixelFormat::kColor;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        auto filter = std::make_unique<CIpmColorToGray>();
        filter->setImageSource(&source);
        std::array<LONG, 3> w = {76, 150, 29};
        if (rng() % 4 == 0) {
            filter->setParameters();
        } else {
            w = randomWeights(rng);
            filter->setParameters(w.data());
        }
        Image out = Image::blank(PixelFormat::kGray, in.width, in.height);
        for (DWORD y = 0; y < in.height; ++y) {
            for (DWORD x = 0; x < in.width; ++x) {
                const BYTE* p = in.line(y) + 3 * x;
                out.line(y)[x] =
                    low8(int64_t{w[0]} * p[0] + int64_t{w[1]} * p[1] + int64_t{w[2]} * p[2]);
            }
        }
        return FilterTrial{std::move(filter), std::move(out)};
    };
    kvarn::test::forEachCpuLevel([&] { kvarn::test::expectMatchesReference(check); });
}

TEST(GrayToColorTest, MatchesReferenceOnEveryCpuLevel) {
    ReferenceCheck check;
    check.input = PixelFormat::kGray;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        auto filter = std::make_unique<CIpmGrayToColor>();
        filter->setImageSource(&source);
        std::array<LONG, 3> f = {256, 256, 256};
        if (rng() % 4 == 0) {
            filter->setParameters();
        } else {
            f = randomWeights(rng);
            filter->setParameters(f.data());
        }
        // Lines of 3 x the source's line buffer size; the first 3 x width bytes are compared.
        Image out = Image::blank(in.width, in.height, 3 * in.width, 3 * in.stride);
        for (DWORD y = 0; y < in.height; ++y) {
            for (DWORD x = 0; x < in.width; ++x) {
                for (DWORD k = 0; k < 3; ++k)
                    out.line(y)[3 * x + k] = low8(int64_t{f[k]} * in.line(y)[x]);
            }
        }
        return FilterTrial{std::move(filter), std::move(out)};
    };
    kvarn::test::forEachCpuLevel([&] { kvarn::test::expectMatchesReference(check); });
}

// Widths up to 700, so that the vector loops of every level run and meet their tails.
TEST(BitonalToGrayTest, MatchesReferenceOnEveryCpuLevel) {
    ReferenceCheck check;
    check.input = PixelFormat::kBitonal;
    check.maxWidth = 700;
    check.maxHeight = 20;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        auto filter = std::make_unique<CIpmBitonalToGray>();
        filter->setImageSource(&source);
        BYTE values[2] = {0, 255};
        if (rng() % 4 == 0) {
            filter->setParameters();
        } else {
            values[0] = static_cast<BYTE>(rng());
            values[1] = static_cast<BYTE>(rng());
            filter->setParameters(values);
        }
        Image out = Image::blank(PixelFormat::kGray, in.width, in.height);
        for (DWORD y = 0; y < in.height; ++y) {
            for (DWORD x = 0; x < in.width; ++x)
                out.line(y)[x] = values[in.bit(x, y)];
        }
        return FilterTrial{std::move(filter), std::move(out)};
    };
    kvarn::test::forEachCpuLevel([&] { kvarn::test::expectMatchesReference(check); });
}

// One line through a filter, set up by `configure`.
template <class Filter>
std::vector<BYTE> convert(const Image& in, const std::function<void(Filter&)>& configure) {
    MemorySource source(in);
    Filter filter;
    filter.setImageSource(&source);
    configure(filter);
    EXPECT_EQ(filter.initialize(), S_OK);
    std::vector<BYTE> out(filter.getLineBufferSize() * size_t{in.height}, 0xEE);
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(in.height, out.data(), &result), S_OK);
    EXPECT_EQ(result, out.size());
    return out;
}

TEST(ConversionsTest, WorkedExamples) {
    Image rgb = Image::blank(PixelFormat::kColor, 4, 1);
    rgb.bytes = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    EXPECT_EQ(convert<CIpmColorToGray>(rgb, [](auto& f) { f.setParameters(); }),
              (std::vector<BYTE>{254, 75, 149, 28}));
    const LONG first[3] = {256, 0, 0};
    rgb.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(convert<CIpmColorToGray>(rgb, [&](auto& f) { f.setParameters(first); }),
              (std::vector<BYTE>{1, 4, 7, 10}));
    const LONG wrapping[3] = {512, 0, 0};  // 200 x 2 = 400, of which 144 is kept
    rgb.bytes[0] = 200;
    EXPECT_EQ(convert<CIpmColorToGray>(rgb, [&](auto& f) { f.setParameters(wrapping); })[0], 144);

    // Gray 2 pixels in lines of 4 bytes: 12-byte colour lines, the first 6 written.
    Image gray = Image::blank(2, 1, 2, 4);
    gray.bytes = {9, 200, 1, 1};
    EXPECT_EQ(convert<CIpmGrayToColor>(gray, [](auto& f) { f.setParameters(); }),
              (std::vector<BYTE>{9, 9, 9, 200, 200, 200, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    Image bits = Image::blank(PixelFormat::kBitonal, 8, 1);
    bits.bytes = {0xA0};
    EXPECT_EQ(convert<CIpmBitonalToGray>(bits, [](auto& f) { f.setParameters(); }),
              (std::vector<BYTE>{255, 0, 255, 0, 0, 0, 0, 0}));
    EXPECT_EQ(convert<CIpmBitonalToGray>(bits, [](auto&) {}), std::vector<BYTE>(8, 0));
}

TEST(ConversionsTest, SourceFailureCountsAndNullSources) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<IIpmImageSource>(IIpmImageSource*)> make;
        HRESULT nullSource;
        DWORD countAfterFailure;  // 77 the source's, 999 the caller's value left alone
    } cases[] = {
        {"colour to gray",
         [](IIpmImageSource* s) {
             auto f = std::make_unique<CIpmColorToGray>();
             f->setImageSource(s);
             f->setParameters();
             return f;
         },
         E_POINTER, 2 * 4},  // nLine x width in every case
        {"gray to colour",
         [](IIpmImageSource* s) {
             auto f = std::make_unique<CIpmGrayToColor>();
             f->setImageSource(s);
             f->setParameters();
             return f;
         },
         S_OK, 77},
        {"bitonal to gray",
         [](IIpmImageSource* s) {
             auto f = std::make_unique<CIpmBitonalToGray>();
             f->setImageSource(s);
             f->setParameters();
             return f;
         },
         S_OK, 999},
    };
    for (const auto& c : cases) {
        MemorySource source(Image::blank(4, 3, 12, 12));
        source.failLinesAt(0, E_FAIL, 77);
        auto filter = c.make(&source);
        ASSERT_EQ(filter->initialize(), S_OK) << c.name;
        std::vector<BYTE> out(2 * filter->getLineBufferSize(), 0x5A);
        DWORD result = 999;
        EXPECT_EQ(filter->getLinesData(2, out.data(), &result), E_FAIL) << c.name;
        EXPECT_EQ(result, c.countAfterFailure) << c.name;
        EXPECT_EQ(out, std::vector<BYTE>(out.size(), 0x5A)) << c.name;

        auto unconnected = c.make(nullptr);
        EXPECT_EQ(unconnected->initialize(), E_POINTER) << c.name;
        source.failInitialize(E_OUTOFMEMORY);
        auto failing = c.make(&source);
        EXPECT_EQ(failing->initialize(), E_OUTOFMEMORY) << c.name;
    }
    CIpmColorToGray refusing;
    EXPECT_EQ(refusing.setImageSource(nullptr), E_POINTER);
}

TEST(ConversionsTest, SourceLinesShorterThanTheirPixelsStayInsideTheBuffers) {
    // Sources that claim 20 pixels in lines of 2 bytes.
    MemorySource colour(Image::blank(20, 3, 2, 2)), gray(Image::blank(20, 3, 2, 2)),
        bits(Image::blank(20, 3, 2, 2));
    CIpmColorToGray toGray;
    CIpmGrayToColor toColour;
    CIpmBitonalToGray bitsToGray;
    toGray.setImageSource(&colour);
    toColour.setImageSource(&gray);
    bitsToGray.setImageSource(&bits);
    for (IIpmImageSource* f :
         std::initializer_list<IIpmImageSource*>{&toGray, &toColour, &bitsToGray}) {
        ASSERT_EQ(f->initialize(), S_OK);
        HRESULT hr = E_FAIL;
        EXPECT_EQ(kvarn::test::pullLines(*f, {1, 2}, &hr).size(), 3u * f->getLineBufferSize());
        EXPECT_EQ(hr, S_OK);
    }
}

}  // namespace
