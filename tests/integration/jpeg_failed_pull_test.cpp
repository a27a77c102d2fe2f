// A JPEG decode whose source fails a pull, through GetFactoryObject as a caller meets it: the
// decode fails, every later request is refused with nothing written
// (the stream has a hole, so what follows would decode as other lines), and a new initialize
// decodes the whole image again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ipm/jpeg_stream.h"
#include "kit/scan_library.h"
#include "kvarn/ipm.h"

namespace kvarn::test {
namespace {

// Serves a stream in pulls of at most 300 bytes; pull number `failAt` (from 1) answers `failure`.
class FailingStream : public IIpmImageSource {
  public:
    FailingStream(std::vector<BYTE> stream, DWORD width, DWORD height)
        : m_stream(std::move(stream)), m_width(width), m_height(height) {}
    HRESULT initialize() override {
        m_next = 0;
        m_pulls = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return m_height; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_width; }
    HRESULT getLinesData(DWORD nLine, BYTE* buffer, DWORD* lpdwResult) override {
        if (nLine != 0)
            return E_INVALIDARG;
        if (++m_pulls == failAt) {
            *lpdwResult = 0;
            return failure;
        }
        const size_t n = std::min({size_t{*lpdwResult}, size_t{300}, m_stream.size() - m_next});
        std::memcpy(buffer, m_stream.data() + m_next, n);
        m_next += n;
        *lpdwResult = static_cast<DWORD>(n);
        return S_OK;
    }
    int failAt = -1;
    HRESULT failure = E_FAIL;

  private:
    std::vector<BYTE> m_stream;
    DWORD m_width, m_height;
    size_t m_next = 0;
    int m_pulls = 0;
};

TEST(JpegFailedPullTest, ARequestAfterAFailedPullIsRefusedUntilTheNextInitialize) {
    ScanLibrary library;
    ASSERT_TRUE(library.loaded());
    auto getFactoryObject =
        reinterpret_cast<decltype(&::GetFactoryObject)>(library.symbol("GetFactoryObject"));
    ASSERT_NE(getFactoryObject, nullptr);
    std::mt19937 rng(27);
    constexpr DWORD kWidth = 64, kHeight = 200;
    const Image image = smoothImage(rng, PixelFormat::kGray, kWidth, kHeight);
    const std::vector<BYTE> stream = encodeJpeg(image, PixelFormat::kGray);
    const Image reference = decodeJpeg(stream);
    const int pulls = static_cast<int>((stream.size() + 299) / 300);
    struct Case {
        int failAt;
        HRESULT failure;
    };
    const Case cases[] = {{1, E_FAIL}, {pulls / 2, E_OUTOFMEMORY}, {pulls, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pull " << c.failAt << " of " << pulls);
        FailingStream source(stream, kWidth, kHeight);
        source.failAt = c.failAt;
        std::unique_ptr<IIpmJpeg> jpeg(static_cast<IIpmJpeg*>(getFactoryObject("IIpmJpeg")));
        ASSERT_NE(jpeg, nullptr);
        ASSERT_EQ(jpeg->setImageSource(&source), S_OK);
        ASSERT_EQ(jpeg->setParameters(), S_OK);
        ASSERT_EQ(jpeg->initialize(), S_OK);
        std::vector<BYTE> lines(size_t{kWidth} * kHeight, 0xA5);
        DWORD count = 0;
        DWORD delivered = 0;
        HRESULT hr = S_OK;
        while (hr == S_OK && delivered < kHeight) {
            hr = jpeg->getLinesData(1, &lines[size_t{delivered} * kWidth], &count);
            if (hr == S_OK)
                ++delivered;
        }
        // The source's own code, or E_FAIL when the decoder met the hole first.
        EXPECT_TRUE(hr == c.failure || hr == E_FAIL) << hr;
        EXPECT_LT(delivered, kHeight);
        EXPECT_TRUE(std::equal(lines.begin(), lines.begin() + size_t{delivered} * kWidth,
                               reference.bytes.begin()));
        // Refused from now on, whatever is asked, with nothing written.
        for (DWORD n : {DWORD{1}, DWORD{5}, kHeight - delivered}) {
            std::vector<BYTE> after(size_t{n} * kWidth, 0x5A);
            count = 99;
            EXPECT_EQ(jpeg->getLinesData(n, after.data(), &count), E_FAIL) << n;
            EXPECT_EQ(count, 0u);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](BYTE b) { return b == 0x5A; }));
        }
        // A new decode from the top gives the whole image.
        source.failAt = -1;
        ASSERT_EQ(jpeg->initialize(), S_OK);
        ASSERT_EQ(jpeg->getLinesData(kHeight, lines.data(), &count), S_OK);
        EXPECT_EQ(count, kWidth * kHeight);
        EXPECT_TRUE(lines == reference.bytes);
    }
}

}  // namespace
}  // namespace kvarn::test
