/*
 * Tests the brightness and contrast filters for gray and colour lines, and the 256-entry curve
 * function. A floating-point reference computes the output of one byte value; random trials apply
 * it to every pixel byte, and worked examples check whole curves or chosen entries. The remaining
 * tests cover the table form of setParameters, which throws, and how source results, sizes and
 * uninitialize pass through the filter.
 */
#include "ipm/filters/brightness_contrast.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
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

// The output of input value i: the line through the turned slope and the shifted offset.
BYTE referenceEntry(int i, LONG brightness, LONG contrast) {
    const double pi = 3.14159265358979323846;
    // The steepest angle, about 89.78 degrees, has slope 255. Contrast 0 gives 45 degrees and
    // slope 1, 127 gives slope 255, and -127 gives the mirrored angle with slope 1/255.
    const double a = std::atan(255.0) * 180.0 / pi;
    const double theta = (a - 45.0) * (contrast / 127.0) + 45.0;
    const double s = std::tan(theta * pi / 180.0);
    // This offset makes the line turn about 128: for i = 128 the slope cancels and the value stays
    // 128 while brightness is 0.
    const double m = (1.0 - s) * 128.0;
    // Brightness 127 raises the offset to 255 whatever the contrast, so every input with a slope
    // of 0 or more becomes 255.
    const double e = ((255.0 - m) * brightness) / 127.0 + m;
    const double v = i * s + e;
    // Clamping comes before the cast because converting an out-of-range double to BYTE is
    // undefined. The cast then drops the fraction.
    if (v < 0)
        return 0;
    if (v > 255)
        return 255;
    return static_cast<BYTE>(v);
}

template <class Filter>
void expectBrightnessContrastMatchesReference(PixelFormat format) {
    ReferenceCheck check;
    check.input = format;
    check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
        // About one value in eight is drawn from the wider range. The reference does not limit its
        // arguments, so the filter must follow the formula there too: contrast 254 turns the line
        // past 90 degrees to a slope of about -1.016.
        std::uniform_int_distribution<LONG> range(-127, 127), beyond(-1000, 1000);
        const LONG brightness = rng() % 8 ? range(rng) : beyond(rng);
        const LONG contrast = rng() % 8 ? range(rng) : beyond(rng);
        auto filter = std::make_unique<Filter>();
        filter->setImageSource(&source);
        filter->setParameters(brightness, contrast);
        Image out = Image::blank(in.width, in.height, in.rowBytes, in.stride);
        for (DWORD y = 0; y < in.height; ++y) {
            // Colour bytes all go through the same curve, so a loop over bytes serves both
            // formats.
            for (DWORD b = 0; b < in.rowBytes; ++b)
                out.line(y)[b] = referenceEntry(in.line(y)[b], brightness, contrast);
        }
        return FilterTrial{std::move(filter), std::move(out)};
    };
    kvarn::test::expectMatchesReference(check);
}

TEST(BrightnessContrastTest, GrayMatchesReference) {
    expectBrightnessContrastMatchesReference<CIpmBrightnessContrastG>(PixelFormat::kGray);
}

TEST(BrightnessContrastTest, ColorMatchesReference) {
    expectBrightnessContrastMatchesReference<CIpmBrightnessContrastC>(PixelFormat::kColor);
}

std::vector<int> curve(LONG brightness, LONG contrast) {
    BYTE c[256];
    brightnessContrastCurve(brightness, contrast, c);
    return std::vector<int>(c, c + 256);
}

// Entry i of a curve given as a rule, for every i but `skip` (which lies within a hair of an
// integer, so that either neighbour is right).
std::vector<int> expectedCurve(int (*rule)(int), int skip, const std::vector<int>& actual) {
    // A skip of -1 matches no entry, so `actual` is never read and may be empty. A skipped entry
    // is copied from `actual` and thus always compares equal.
    std::vector<int> c(256);
    for (int i = 0; i < 256; ++i)
        c[static_cast<size_t>(i)] = i == skip ? actual[static_cast<size_t>(i)] : rule(i);
    return c;
}

TEST(BrightnessContrastTest, WorkedExamples) {
    EXPECT_EQ(curve(0, 0), expectedCurve([](int i) { return i; }, -1, {}));
    for (LONG contrast : {-127, -50, 0, 13, 50, 127})
        EXPECT_NEAR(curve(0, contrast)[128], 128, 1) << contrast;
    // Brightness -127 at slope 1 gives i - 255, which is at most 0.
    EXPECT_EQ(curve(127, 0), std::vector<int>(256, 255));
    EXPECT_EQ(curve(-127, 0), std::vector<int>(256, 0));
    // Brightness 50: i + 100.39...
    EXPECT_EQ(curve(50, 0), expectedCurve([](int i) { return std::min(i + 100, 255); }, -1, {}));
    // Slope 255 with offset -32512 gives -127 for input 127 and 383 for 129, both clamped. Input
    // 128 lands on 128 itself, where rounding may yield 127, so it is skipped.
    const auto steepest = curve(0, 127);
    EXPECT_EQ(steepest, expectedCurve([](int i) { return i < 128 ? 0 : 255; }, 128, steepest));
    // Slope 1/255 with offset about 127.498 gives 127.996 at input 127 and 128.004 at 129.
    const auto flattest = curve(0, -127);
    EXPECT_EQ(flattest, expectedCurve([](int i) { return i < 128 ? 127 : 128; }, 128, flattest));
    const auto c50 = curve(0, 50);  // slope 1.9315, offset -119.23
    // Input 62 gives about 0.52 and 63 about 2.45, both truncated; 194 gives about 255.48 and is
    // clamped.
    EXPECT_EQ(c50[62], 0);
    EXPECT_EQ(c50[63], 2);
    EXPECT_EQ(c50[127], 126);
    EXPECT_EQ(c50[193], 253);
    EXPECT_EQ(c50[194], 255);
}

TEST(BrightnessContrastTest, TheTableFormThrowsTheInterfaceError) {
    CIpmBrightnessContrastG gray;
    CIpmBrightnessContrastC colour;
    const BYTE table[768] = {};
    try {
        static_cast<IIpmBrightnessContrastG&>(gray).setParameters(table);
        FAIL() << "no throw";
    } catch (const IIpmImageSource::Error& error) {
        EXPECT_EQ(error.result(), E_FAIL);
        EXPECT_EQ(error.message(), "no message");
        // The text of std::exception depends on the standard library, so it is compared with a
        // fresh object instead of a literal.
        EXPECT_STREQ(error.what(), std::exception().what());
    }
    EXPECT_THROW(static_cast<IIpmBrightnessContrastC&>(colour).setParameters(table),
                 IIpmImageSource::Error);
}

TEST(BrightnessContrastTest, TheInnerFilterTakesTheSourceAndItsResults) {
    MemorySource source(Image::blank(5, 3, 5, 8));
    CIpmBrightnessContrastG filter;
    EXPECT_EQ(filter.initialize(), E_POINTER);
    EXPECT_EQ(filter.uninitialize(), S_OK);
    source.failInitialize(E_INVALIDARG);
    EXPECT_EQ(filter.setImageSource(&source), S_OK);
    EXPECT_EQ(filter.initialize(), E_INVALIDARG);
    EXPECT_EQ(filter.getImageWidth(), 0u);  // sizes are taken only after S_OK
    // The failed initialize must keep the source connected, as it is not set again before the next
    // attempt.
    source.failInitialize(S_OK);
    filter.setParameters(0, 127);
    ASSERT_EQ(filter.initialize(), S_OK);
    EXPECT_EQ(filter.getImageWidth(), 5u);
    EXPECT_EQ(filter.getLineBufferSize(), 8u);
    // Two lines of 8 bytes would be 16, so a count of 33 can only be the source's own, handed on
    // together with its error.
    source.failLinesAt(0, E_FAIL, 33);
    BYTE lines[16];
    DWORD result = 0;
    EXPECT_EQ(filter.getLinesData(2, lines, &result), E_FAIL);
    EXPECT_EQ(result, 33u);
    // uninitialize reaches the source through the inner filter, once.
    EXPECT_EQ(filter.uninitialize(), S_OK);
    EXPECT_EQ(source.uninitializeCount(), 1);
    // After uninitialize the filter has let go of its source, so a new one must be set before it
    // can be initialized again.
    EXPECT_EQ(filter.initialize(), E_POINTER);
}

}  // namespace
