/*
 * Tests the filter that thresholds gray lines into packed bits and the filter that inverts bitonal
 * lines. Randomized trials compare each filter with a plain per-byte reference at every CPU level,
 * while fixed cases pin thresholds, null sources, short source lines and odd byte counts. Each
 * filter must be given its source and then be initialized before lines are pulled. The sources are
 * in-memory images, and one subclass falsifies the byte count it reports.
 */
#include "ipm/filters/bitonal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ipm/every_cpu_level.h"
#include "ipm/kit/filter_kit.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;

// Pixel x of a line is set when its gray value >= threshold; the bits after the last pixel are 0.
Image referenceThreshold(const Image& in, int threshold) {
    // The loop only ORs bits in, so the blank image has to start as zeros.
    Image out = Image::blank(PixelFormat::kBitonal, in.width, in.height);
    for (DWORD y = 0; y < in.height; ++y) {
        for (DWORD x = 0; x < in.width; ++x) {
            // The byte is compared as an int, so a threshold of 0 or less sets every pixel and one
            // above 255 sets none. Pixel 9 goes to byte 1 with mask 0x80 >> 1 = 0x40.
            if (in.line(y)[x] >= threshold)
                out.line(y)[x / 8] |= static_cast<BYTE>(0x80 >> x % 8);
        }
    }
    return out;
}

// Wide enough for every kernel's vector loop and its tail; each CPU level in turn.
TEST(GrayToBitonalTest, MatchesReference) {
    ReferenceCheck check;
    check.input = PixelFormat::kGray;
    check.maxWidth = 300;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        auto filter = std::make_unique<CIpmGrayToBitonal>();
        filter->setImageSource(&source);
        int threshold = CIpmGrayToBitonal::kDefaultThreshold;
        // About one trial in four uses the form without arguments, which has to behave like
        // kDefaultThreshold.
        if (rng() % 4 == 0) {
            filter->setParameters();
        } else {
            // The range passes both ends of a byte, so all-set and all-clear pages occur too.
            threshold = std::uniform_int_distribution<int>(-20, 280)(rng);
            filter->setParameters(threshold);
        }
        return FilterTrial{std::move(filter), referenceThreshold(in, threshold)};
    };
    kvarn::test::atEveryCpuLevel([&](auto) { kvarn::test::expectMatchesReference(check); });
}

// One gray line of 10 pixels through one threshold.
std::vector<BYTE> threshold10(const std::vector<BYTE>& gray, const LONG* threshold) {
    // The vector replaces the image's bytes, so it must hold exactly 10 values. A null threshold
    // pointer selects the call without arguments.
    Image in = Image::blank(PixelFormat::kGray, 10, 1);
    in.bytes = gray;
    MemorySource source(in);
    CIpmGrayToBitonal filter;
    filter.setImageSource(&source);
    if (threshold) {
        filter.setParameters(*threshold);
    } else {
        filter.setParameters();
    }
    EXPECT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(filter.getLineBufferSize(), 2u);
    // 0xEE has ones among its low six bits, so unused bits that the filter failed to clear in the
    // second byte would show.
    std::vector<BYTE> out(2, 0xEE);
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(1, out.data(), &result), S_OK);
    EXPECT_EQ(result, 2u);
    return out;
}

TEST(GrayToBitonalTest, ThresholdEdgesAndTheLastByte) {
    // At 128 the first eight values give clear, set, clear, set, set, clear, set, clear, which is
    // 01011010; the last two give set, clear in the top of byte 1.
    const std::vector<BYTE> gray = {127, 128, 0, 255, 200, 100, 129, 126, 128, 127};
    const LONG t128 = 128, t0 = 0, t256 = 256, tNegative = -5;
    struct {
        const LONG* threshold;
        std::vector<BYTE> bits;
    } cases[] = {
        {nullptr, {0b01011010, 0b10000000}},  // the default is 128: 127 clear, 128 set
        {&t128, {0b01011010, 0b10000000}},
        {&t0, {0xFF, 0b11000000}},  // pixels 8 and 9 in the top bits, the rest 0
        {&tNegative, {0xFF, 0b11000000}},
        {&t256, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(threshold10(gray, c.threshold), c.bits) << (c.threshold ? *c.threshold : -1000);
    }
}

// Unlike the reverse filter below, this one takes a null source without complaint and reports it
// at initialize.
TEST(GrayToBitonalTest, AcceptsANullSourceAndFailsAtInitialize) {
    CIpmGrayToBitonal filter;
    EXPECT_EQ(filter.setImageSource(nullptr), S_OK);
    EXPECT_EQ(filter.initialize(), E_POINTER);
}

TEST(GrayToBitonalTest, SourceLinesShorterThanTheWidthStayInsideTheBuffer) {
    // A source that claims 20 pixels in lines of 4 bytes.
    MemorySource source(Image::blank(20, 2, 4, 4));
    CIpmGrayToBitonal filter;
    filter.setImageSource(&source);
    filter.setParameters(0);
    ASSERT_EQ(filter.initialize(), S_OK);
    HRESULT hr = E_FAIL;
    // 20 pixels pack into 3 bytes, so two lines make 6, although each source line has only 4 gray
    // bytes. The pixel values are not compared.
    EXPECT_EQ(kvarn::test::pullLines(filter, {2}, &hr).size(), 6u);
    EXPECT_EQ(hr, S_OK);
}

TEST(BitonalReverseTest, MatchesReferenceOverTheWholeLineBuffer) {
    ReferenceCheck check;
    check.input = PixelFormat::kBitonal;
    check.maxWidth = 200;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937&) {
        auto filter = std::make_unique<CIpmBitonalReverse>();
        filter->setImageSource(&source);
        filter->setParameters();
        // Every byte of the line buffer is inverted, the padding included.
        Image out = Image::blank(in.width, in.height, in.stride, in.stride);
        // The reference passes the stride as its row size too, so the padding takes part in the
        // comparison.
        for (size_t i = 0; i < in.bytes.size(); ++i)
            out.bytes[i] = static_cast<BYTE>(~in.bytes[i]);
        return FilterTrial{std::move(filter), std::move(out)};
    };
    kvarn::test::atEveryCpuLevel([&](auto) { kvarn::test::expectMatchesReference(check); });
}

TEST(BitonalReverseTest, TwiceGivesTheDataBack) {
    std::mt19937 rng(3);
    // 77 pixels need 10 bytes, so the 12-byte lines carry two bytes of padding that must also
    // survive both inversions.
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kBitonal, 77, 9, 12);
    MemorySource source(in);
    CIpmBitonalReverse first, second;
    ASSERT_EQ(first.setImageSource(&source), S_OK);
    ASSERT_EQ(second.setImageSource(&first), S_OK);
    // Only the outer filter is initialized here; the call has to reach the inner one through the
    // chain.
    ASSERT_EQ(second.initialize(), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(kvarn::test::pullLines(second, {4, 5}, &hr), in.bytes);
    EXPECT_EQ(hr, S_OK);
}

TEST(BitonalReverseTest, NullSourceIsRefusedAndKeepsTheOldOne) {
    MemorySource source(Image::blank(PixelFormat::kBitonal, 9, 1));
    CIpmBitonalReverse filter;
    EXPECT_EQ(filter.setImageSource(nullptr), E_POINTER);
    EXPECT_EQ(filter.initialize(), E_POINTER);
    EXPECT_EQ(filter.setImageSource(&source), S_OK);
    // The refused null must leave the earlier source connected, or the initialize that follows
    // would fail with E_POINTER as it did above.
    EXPECT_EQ(filter.setImageSource(nullptr), E_POINTER);
    EXPECT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(filter.getLineBufferSize(), 2u);  // width 9: the ninth pixel in the second byte
}

// A source that answers S_OK with a byte count of its choosing.
class CountSource : public MemorySource {
  public:
    CountSource(Image image, DWORD count) : MemorySource(std::move(image)), count_(count) {}
    // The base call fills the buffer and writes its own count, so the chosen count has to be
    // stored after it. The base result is dropped.
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        MemorySource::getLinesData(nLine, pImageBuffer, lpdwResult);
        *lpdwResult = count_;
        return S_OK;
    }

  private:
    DWORD count_;
};

// With either count the source bytes must arrive uninverted, while the filter still reports 2
// lines x 2 bytes = 4 instead of the source's count.
TEST(BitonalReverseTest, NoDataReportedLeavesTheLinesButSetsTheCount) {
    Image in = Image::blank(PixelFormat::kBitonal, 16, 2);
    in.bytes = {1, 2, 3, 4};
    for (DWORD count : {0u, 0x80000000u}) {  // 0, and a count that is negative as signed
        CountSource source(in, count);
        CIpmBitonalReverse filter;
        filter.setImageSource(&source);
        ASSERT_EQ(filter.initialize(), S_OK);
        std::vector<BYTE> out(4);
        DWORD result = 0;
        EXPECT_EQ(filter.getLinesData(2, out.data(), &result), S_OK);
        EXPECT_EQ(out, in.bytes) << count;
        EXPECT_EQ(result, 4u);
    }
}

}  // namespace
