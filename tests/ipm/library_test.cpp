// The filter exports of the built library, used as a caller does: through include/kvarn/ipm.h
// and the loaded KvarnScan module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ipm/jpeg_stream.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/ipm.h"

namespace {

using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;

// Resolves the exports by name at run time, with pointer types taken from the header's
// declarations. Members are destroyed in reverse order, so the library goes before the folder and
// the registry settings. Filters created in a test body are its locals and are gone before that.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(library.loaded());
        getFactoryObject =
            reinterpret_cast<decltype(&::GetFactoryObject)>(library.symbol("GetFactoryObject"));
        logStart = reinterpret_cast<decltype(&::IPMLogStart)>(library.symbol("IPMLogStart"));
        rawStart = reinterpret_cast<decltype(&::IPMRawStart)>(library.symbol("IPMRawStart"));
        // A fatal failure in SetUp skips the test body, so tests call these pointers without
        // checking them.
        ASSERT_TRUE(getFactoryObject && logStart && rawStart);
    }
    template <class Interface>
    std::unique_ptr<Interface> make(const char* name) {
        // The cast is not checked at run time: `name` must belong to a filter that implements
        // Interface. A null answer becomes an empty pointer, which the tests assert against.
        return std::unique_ptr<Interface>(static_cast<Interface*>(getFactoryObject(name)));
    }

    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    kvarn::test::ScanLibrary library;
    decltype(&::GetFactoryObject) getFactoryObject = nullptr;
    decltype(&::IPMLogStart) logStart = nullptr;
    decltype(&::IPMRawStart) rawStart = nullptr;
};

TEST_F(LibraryTest, FactoryFiltersWorkThroughTheirInterfaces) {
    std::mt19937 rng(5);
    // The stride of 36 leaves 3 padding bytes behind the 33 pixels, which must not reach the
    // output.
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 33, 7, 36);
    MemorySource source(in);
    auto lookup = make<IIpmTableLookupG>("CIpmTableLookupG");
    auto toBitonal = make<IIpmGrayToBitonal>("IIpmGrayToBitonal");
    auto reverse = make<IIpmBitonalReverse>("IIpmBitonalReverse");
    ASSERT_TRUE(lookup && toBitonal && reverse);
    BYTE invert[256];
    for (int i = 0; i < 256; ++i)
        invert[i] = static_cast<BYTE>(255 - i);
    EXPECT_EQ(lookup->setImageSource(&source), S_OK);
    EXPECT_EQ(lookup->setParameters(invert), S_OK);
    EXPECT_EQ(toBitonal->setImageSource(lookup.get()), S_OK);
    EXPECT_EQ(toBitonal->setParameters(100), S_OK);
    EXPECT_EQ(reverse->setImageSource(toBitonal.get()), S_OK);
    EXPECT_EQ(reverse->setParameters(), S_OK);
    // Only the last filter is called from here on; the test expects the whole chain to work
    // through it.
    ASSERT_EQ(reverse->initialize(), S_OK);
    // 33 one-bit pixels need (33 - 1) / 8 + 1 = 5 bytes.
    ASSERT_EQ(reverse->getLineBufferSize(), 5u);
    // Starts as a failure, so S_OK can only come from the pull.
    HRESULT hr = E_FAIL;
    const auto out = kvarn::test::pullLines(*reverse, {3, 4}, &hr);
    EXPECT_EQ(hr, S_OK);
    // Set where 255 - v < 100, that is v > 155; the five unused bits of each line end set.
    for (DWORD y = 0; y < 7; ++y) {
        for (DWORD x = 0; x < 40; ++x) {
            // At the threshold, 155 inverts to 100 and gives 0, while 156 inverts to 99 and gives
            // 1.
            const int want = x < 33 ? in.line(y)[x] > 155 : 1;
            ASSERT_EQ(out[y * 5 + x / 8] >> (7 - x % 8) & 1, want) << y << ", " << x;
        }
    }
    // A trailing blank makes the name unknown, so names must match exactly.
    EXPECT_EQ(getFactoryObject("IIpmTableLookupG "), nullptr);
    EXPECT_EQ(getFactoryObject(nullptr), nullptr);
}

TEST_F(LibraryTest, TraceFilesGetTheirEndMarkersWhenTheLibraryUnloads) {
    registry.setString(kvarn::test::kDebugKey, "LogDir", folder.str());
    registry.setDword(kvarn::test::kDebugKey, "LogFlagIPM", 1);
    registry.setDword(kvarn::test::kDebugKey, "RawFlagIPM", 1);
    // An empty file name is refused with 0, and the named start after it still succeeds.
    EXPECT_EQ(logStart("", "Kvar"), 0);
    EXPECT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
    EXPECT_EQ(rawStart("KvarnIPMRaw.txt", "Kvar"), 1);
    // Creating and deleting the filter at once traces its constructor and destructor, three lines
    // each. The log must already be started for them to appear.
    delete getFactoryObject("CIpmFillSource");
    // The files are read only after this, since unloading writes their end markers.
    library.unload();

    const auto log = kvarn::test::lines(kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt")));
    const std::string logPath = folder.str() + "\\KvarnIPMLog.txt";
    // Four header lines, six traced lines and four end lines. A null answer from the factory would
    // leave out the middle six, as deleting null does nothing.
    ASSERT_EQ(log.size(), 4u + 6u + 4u);
    EXPECT_EQ(log[1], logPath + " Log File");
    EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.begin() + 10),
              (std::vector<std::string>{" ", "CIpmFillSource::CIpmFillSource()", "  Return()", " ",
                                        "CIpmFillSource::~CIpmFillSource()", "  Return()"}));
    EXPECT_EQ(log[10], kvarn::test::kTraceRule);
    EXPECT_EQ(log[11], logPath + " Log File End");
    EXPECT_TRUE(kvarn::test::isTimeStamp(log[12]));
    EXPECT_EQ(log[13], kvarn::test::kTraceRule);

    const auto raw = kvarn::test::lines(kvarn::test::readTextFile(folder.file("KvarnIPMRaw.txt")));
    // Four header and four end lines: the fill source adds nothing to the raw file. Index 5 is
    // therefore the second line of the end marker.
    ASSERT_EQ(raw.size(), 8u);
    EXPECT_EQ(raw[1], folder.str() + "\\KvarnIPMRaw.txt Raw File");
    EXPECT_EQ(raw[5], folder.str() + "\\KvarnIPMRaw.txt Raw File End");
}

// The JPEG and rotation filters of the built library: a file decoded, the decoded page stored
// and turned.
TEST_F(LibraryTest, JpegFileIsDecodedAndTurned) {
    std::mt19937 rng(3);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kColor, 70, 45);
    const std::vector<BYTE> stream = kvarn::test::encodeJpeg(image, PixelFormat::kColor);
    // JPEG is lossy, so the filter's output is compared with this decoding of the same stream and
    // not with the original image.
    const Image decoded = kvarn::test::decodeJpeg(stream);
    kvarn::test::writeFile(folder.file("page.jpg"), stream);
    auto file = make<IIpmImageSourceJpeg>("IIpmImageSourceJpeg");
    auto jpeg = make<IIpmJpeg>("IIpmJpeg");
    ASSERT_TRUE(file && jpeg);
    ASSERT_EQ(file->setParameters(folder.file("page.jpg").c_str()), S_OK);
    ASSERT_EQ(jpeg->setImageSource(file.get()), S_OK);
    ASSERT_EQ(jpeg->initialize(), S_OK);
    HRESULT hr = E_FAIL;
    // The pieces add up to all 45 lines, with a split at 20 to show that decoding resumes
    // correctly between calls.
    const std::vector<BYTE> lines = kvarn::test::pullLines(*jpeg, {20, 25}, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(lines == decoded.bytes);
    jpeg->uninitialize();

    // The decoded lines become the input file of the rotation, so a wrong decode would carry over
    // into the second half.
    kvarn::test::writeFile(folder.file("page.raw"), lines);
    auto rotate = make<IIpmImageSourceRotate>("CIpmImageSourceRotate");
    ASSERT_TRUE(rotate);
    ASSERT_EQ(rotate->setParameters(5, 70, 45, 1, 0, 180, folder.file("page.raw").c_str()), S_OK);
    ASSERT_EQ(rotate->initialize(), S_OK);
    // A turn by 180 keeps the size at 70 x 45, so 45 lines are again the whole page.
    const std::vector<BYTE> turned = kvarn::test::pullLines(*rotate, {45}, &hr);
    EXPECT_EQ(hr, S_OK);
    // Must hold before the loop, which indexes both buffers by the same offset.
    ASSERT_EQ(turned.size(), lines.size());
    // Pixel p from the front is compared with pixel p from the back: at p = 0 the first three
    // bytes must equal the last three. This treats the page as one run of pixels, so it relies on
    // lines without padding.
    for (size_t p = 0; p < turned.size(); p += 3) {  // pixel order reversed, each pixel whole
        ASSERT_TRUE(std::equal(turned.begin() + static_cast<std::ptrdiff_t>(p),
                               turned.begin() + static_cast<std::ptrdiff_t>(p) + 3,
                               lines.end() - static_cast<std::ptrdiff_t>(p) - 3))
            << p;
    }
}

}  // namespace
