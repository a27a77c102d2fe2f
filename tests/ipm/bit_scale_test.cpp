#include "ipm/filters/bit_scale.h"

#include <gtest/gtest.h>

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

// Pixel k of a source line at position k x step / Wt, mixed with its right neighbour.
int scaledPixel(const Image& in, int64_t line, int64_t k, int64_t wt) {
    const int64_t ws = in.width;
    const int64_t step = ws > 2 ? ws - 2 : ws;
    const int64_t j = k * step / wt;
    const int64_t d = k * step % wt;
    const BYTE* src = in.line(static_cast<DWORD>(std::min<int64_t>(line, in.height - 1)));
    if (d == 0)
        return src[j];
    return static_cast<int>(((wt - d) * src[j] + d * src[std::min(j + 1, ws - 1)]) / wt);
}

// Output line y at source position pos = y x Hs x 100 / Ht; between lines n - 1 and n the two
// scaled lines are mixed by nearness; a value of 128 or more is a set bit.
Image referenceBitScale(const Image& in, LONG wt, LONG ht, LONG rowBytes) {
    Image out = Image::blank(static_cast<DWORD>(wt), static_cast<DWORD>(ht),
                             static_cast<DWORD>((wt + 7) / 8), static_cast<DWORD>(rowBytes));
    for (int64_t y = 0; y < ht; ++y) {
        const auto pos = static_cast<int64_t>(static_cast<double>(y) * in.height * 100.0 / ht);
        const int64_t n = (pos + 99) / 100;
        for (int64_t k = 0; k < wt; ++k) {
            int v = scaledPixel(in, n, k, wt);
            if (100 * n != pos) {
                const int64_t before = 100 * n - pos;
                v = static_cast<int>((scaledPixel(in, n - 1, k, wt) * before + v * (100 - before)) /
                                     100);
            }
            if (v >= 128)
                out.line(static_cast<DWORD>(y))[k / 8] |= static_cast<BYTE>(0x80 >> k % 8);
        }
    }
    return out;
}

// Clears the bits behind the last pixel of each line, which the bit scale leaves as the
// caller's buffer had them, so that the check can compare every pixel byte.
class TailBitsCleared final : public IIpmImageSource {
  public:
    TailBitsCleared(std::unique_ptr<IIpmImageSource> filter) : filter_(std::move(filter)) {}
    HRESULT initialize() override { return filter_->initialize(); }
    HRESULT uninitialize() override { return filter_->uninitialize(); }
    DWORD getImageHeight() override { return filter_->getImageHeight(); }
    DWORD getImageWidth() override { return filter_->getImageWidth(); }
    DWORD getLineBufferSize() override { return filter_->getLineBufferSize(); }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        const HRESULT hr = filter_->getLinesData(nLine, pImageBuffer, lpdwResult);
        const DWORD width = getImageWidth();
        if (width % 8 != 0) {
            for (DWORD i = 0; i < nLine; ++i)
                pImageBuffer[i * getLineBufferSize() + width / 8] &=
                    static_cast<BYTE>(0xFF00 >> width % 8);
        }
        return hr;
    }

  private:
    std::unique_ptr<IIpmImageSource> filter_;
};

TEST(BitScaleTest, MatchesReferenceOnEveryCpuLevel) {
    ReferenceCheck check;
    check.input = PixelFormat::kGray;
    check.maxWidth = 60;
    check.maxHeight = 50;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        const auto pick = [&](int low, int high) {
            return std::uniform_int_distribution<LONG>(low, high)(rng);
        };
        const LONG wt = pick(1, 80), ht = pick(1, 70), rowBytes = (wt + 7) / 8 + pick(0, 3);
        auto filter = std::make_unique<CIpmBitScale>();
        filter->setImageSource(&source);
        filter->setParameters(wt, ht, rowBytes);
        return FilterTrial{std::make_unique<TailBitsCleared>(std::move(filter)),
                           referenceBitScale(in, wt, ht, rowBytes)};
    };
    kvarn::test::forEachCpuLevel([&] { kvarn::test::expectMatchesReference(check); });
}

// One image scaled to wt x ht in lines of (wt + 7) / 8 bytes that start as `fill`.
std::vector<BYTE> bitScale(const Image& in, LONG wt, LONG ht, BYTE fill = 0) {
    MemorySource source(in);
    CIpmBitScale filter;
    filter.setImageSource(&source);
    filter.setParameters(wt, ht, (wt + 7) / 8);
    EXPECT_EQ(filter.initialize(), S_OK);
    std::vector<BYTE> out(static_cast<size_t>((wt + 7) / 8 * ht), fill);
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(static_cast<DWORD>(ht), out.data(), &result), S_OK);
    EXPECT_EQ(result, out.size());
    return out;
}

TEST(BitScaleTest, WorkedExamples) {
    // Ws = Wt + 2 and Hs = Ht: each pixel thresholded in place; 128 set, 127 clear.
    Image in = Image::blank(PixelFormat::kGray, 10, 2);
    in.bytes = {128, 127, 255, 0, 130, 1, 200, 90, 9, 9, 0, 128, 0, 128, 0, 128, 0, 128, 9, 9};
    EXPECT_EQ(bitScale(in, 8, 2), (std::vector<BYTE>{0b10101010, 0b01010101}));

    // Hs = 200 to 100: line y is source line 2y.
    Image tall = Image::blank(PixelFormat::kGray, 10, 200);
    for (DWORD y = 0; y < 200; ++y)
        std::fill_n(tall.line(y), 10, y % 4 == 2 ? 255 : 0);
    const auto halved = bitScale(tall, 8, 100);
    for (DWORD y = 0; y < 100; ++y)
        ASSERT_EQ(halved[y], y % 2 ? 0xFF : 0) << y;

    // Hs = 100 to 200: line 1 mixes source lines 0 and 1 half and half, line 2 is line 1.
    Image shallow = Image::blank(PixelFormat::kGray, 10, 100);
    std::fill_n(shallow.line(0), 10, 100);
    std::fill_n(shallow.line(1), 10, 157);  // (100 + 157) / 2 = 128
    const auto doubled = bitScale(shallow, 8, 200);
    EXPECT_EQ(doubled[0], 0);
    EXPECT_EQ(doubled[1], 0xFF);
    EXPECT_EQ(doubled[2], 0xFF);
    std::fill_n(shallow.line(1), 10, 155);  // 127
    EXPECT_EQ(bitScale(shallow, 8, 200)[1], 0);

    // Wt = 10: the low 6 bits of the second byte keep what was there.
    Image white = Image::blank(PixelFormat::kGray, 12, 1);
    std::fill_n(white.line(0), 12, 255);
    EXPECT_EQ(bitScale(white, 10, 1, 0x15), (std::vector<BYTE>{0xFF, 0xD5}));
}

TEST(BitScaleTest, ReadsNoSourceLinePastTheLast) {
    // Three lines stretched to eleven: the last output lines repeat source line 2.
    Image in = Image::blank(PixelFormat::kGray, 4, 3);
    std::fill_n(in.line(2), 4, 255);
    MemorySource source(in);
    CIpmBitScale filter;
    filter.setImageSource(&source);
    filter.setParameters(8, 11, 1);
    ASSERT_EQ(filter.initialize(), S_OK);
    std::vector<BYTE> out(11);
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(11, out.data(), &result), S_OK);
    EXPECT_EQ(source.pastEndLines(), 0u);
    EXPECT_EQ(out[10], 0xFF);
}

TEST(BitScaleTest, AFailedReadIsReportedAndTheNextCallReadsTheLineAgain) {
    std::mt19937 rng(6);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 20, 8, 20);
    MemorySource source(in);
    source.failLinesAt(3, E_OUTOFMEMORY);
    CIpmBitScale filter;
    filter.setImageSource(&source);
    filter.setParameters(16, 8, 2);
    ASSERT_EQ(filter.initialize(), S_OK);
    std::vector<BYTE> out(16);
    DWORD result = 0;
    ASSERT_EQ(filter.getLinesData(2, out.data(), &result), S_OK);
    // Line 2 is made, line 3 needs the read that fails.
    EXPECT_EQ(filter.getLinesData(6, out.data() + 4, &result), E_OUTOFMEMORY);
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(filter.getLinesData(5, out.data() + 6, &result), S_OK);
    EXPECT_EQ(out, referenceBitScale(in, 16, 8, 2).bytes);
}

TEST(BitScaleTest, SizesWithoutRoomAreRefused) {
    const struct {
        DWORD ws, hs;
        LONG wt, ht, rowBytes;
    } cases[] = {
        {4, 4, 9, 4, 1},  // 9 pixels need 2 bytes
        {4, 4, 0, 4, 1},  {4, 4, 8, 0, 1},
        {4, 4, -8, 4, 1}, {0, 4, 8, 4, 1},  // a source without pixels
        {4, 0, 8, 4, 1},
    };
    for (const auto& c : cases) {
        MemorySource source(Image::blank(c.ws, c.hs, c.ws, c.ws));
        CIpmBitScale filter;
        filter.setImageSource(&source);
        filter.setParameters(c.wt, c.ht, c.rowBytes);
        EXPECT_EQ(filter.initialize(), E_INVALIDARG) << c.ws << " " << c.wt << " " << c.ht;
        EXPECT_EQ(source.uninitializeCount(), 1);
        BYTE out[4];
        DWORD result = 7;
        EXPECT_EQ(filter.getLinesData(1, out, &result), E_FAIL);
        EXPECT_EQ(result, 0u);
    }
    CIpmBitScale unconnected;
    EXPECT_EQ(unconnected.initialize(), E_POINTER);
}

TEST(BitScaleTest, InitializeAgainStartsFromTheTopWithTheNewSourceSize) {
    std::mt19937 rng(5);
    const Image narrow = kvarn::test::randomImage(rng, PixelFormat::kGray, 5, 6, 5);
    const Image wide = kvarn::test::randomImage(rng, PixelFormat::kGray, 40, 6, 48);
    MemorySource first(narrow), second(wide);
    CIpmBitScale filter;
    filter.setImageSource(&first);
    filter.setParameters(16, 6, 2);
    ASSERT_EQ(filter.initialize(), S_OK);
    kvarn::test::pullLines(filter, {3});
    // A new source without uninitialize: its wider lines fit the line buffer.
    filter.setImageSource(&second);
    ASSERT_EQ(filter.initialize(), S_OK);
    const auto out = kvarn::test::pullLines(filter, {6});
    const Image expected = referenceBitScale(wide, 16, 6, 2);
    EXPECT_EQ(out, expected.bytes);
}

}  // namespace
