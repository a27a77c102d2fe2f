#include "ipm/filters/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipm/filters/jpeg_decoder.h"
#include "ipm/filters/jpeg_shim.h"
#include "ipm/jpeg_stream.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/trace.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::decodeJpeg;
using kvarn::test::encodeJpeg;
using kvarn::test::Image;
using kvarn::test::JpegOptions;
using kvarn::test::PixelFormat;

// A compressed-data source: the stream in byte mode, at most `pull` bytes a call, with the sizes
// the decoder is told. Line requests are not served.
class StreamSource final : public IIpmImageSource {
  public:
    StreamSource(std::vector<BYTE> stream, DWORD width, DWORD height, DWORD lineSize, size_t pull)
        : stream_(std::move(stream)),
          width_(width),
          height_(height),
          lineSize_(lineSize),
          pull_(pull) {}

    HRESULT initialize() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return height_; }
    DWORD getImageWidth() override { return width_; }
    DWORD getLineBufferSize() override { return lineSize_; }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        if (nLine != 0)
            return E_INVALIDARG;
        ++pulls_;
        if (next_ == stream_.size())
            ++pastEnd_;
        if (pulls_ == failAt_) {
            *lpdwResult = 0;
            return E_OUTOFMEMORY;
        }
        const size_t n = std::min({size_t{*lpdwResult}, pull_, stream_.size() - next_});
        if (n > 0)
            std::memcpy(pImageBuffer, stream_.data() + next_, n);
        next_ += n;
        *lpdwResult = static_cast<DWORD>(n);
        return S_OK;
    }

    void failAtPull(int pull) { failAt_ = pull; }
    // Pulls made after the whole stream was handed out.
    int pastEnd() const { return pastEnd_; }

  private:
    std::vector<BYTE> stream_;
    DWORD width_, height_, lineSize_;
    size_t pull_;
    size_t next_ = 0;
    int pulls_ = 0;
    int failAt_ = -1;
    int pastEnd_ = 0;
};

struct Decoded {
    std::vector<BYTE> lines;  // the delivered lines' first rowBytes bytes each
    DWORD count = 0;          // lines delivered
    HRESULT last = S_OK;      // result of the last call
    int pastEnd = 0;          // pulls the source saw after the stream's end
};

// Pulls `lines` lines through `jpeg` in the given pieces (cycled), stopping at the first failure.
Decoded pull(CIpmJpeg& jpeg, DWORD lines, DWORD rowBytes, const std::vector<DWORD>& pieces) {
    Decoded out;
    const DWORD stride = jpeg.getLineBufferSize();
    for (size_t i = 0; out.count < lines; ++i) {
        const DWORD n = std::min(pieces[i % pieces.size()], lines - out.count);
        std::vector<BYTE> buffer(size_t{n} * stride, 0xEE);
        DWORD result = 0xDEADBEEF;
        out.last = jpeg.getLinesData(n, buffer.data(), &result);
        const DWORD got = result / stride;
        EXPECT_EQ(result % stride, 0u);
        EXPECT_LE(got, n);
        for (DWORD k = 0; k < got; ++k) {
            const BYTE* line = buffer.data() + size_t{k} * stride;
            out.lines.insert(out.lines.end(), line, line + rowBytes);
        }
        out.count += got;
        if (out.last != S_OK)
            break;
    }
    return out;
}

// The stream decoded through a CIpmJpeg fed in pulls of `pullBytes`.
Decoded decodeThroughFilter(const std::vector<BYTE>& stream, const Image& reference,
                            size_t pullBytes, DWORD stride, const std::vector<DWORD>& pieces,
                            DWORD lines = 0) {
    StreamSource source(stream, reference.width, reference.height, stride, pullBytes);
    CIpmJpeg jpeg;
    EXPECT_EQ(jpeg.setImageSource(&source), S_OK);
    EXPECT_EQ(jpeg.setParameters(), S_OK);
    EXPECT_EQ(jpeg.initialize(), S_OK);
    EXPECT_EQ(jpeg.getImageWidth(), reference.width);
    EXPECT_EQ(jpeg.getImageHeight(), reference.height);
    EXPECT_EQ(jpeg.getLineBufferSize(), stride);
    Decoded d = pull(jpeg, lines ? lines : reference.height, reference.rowBytes, pieces);
    d.pastEnd = source.pastEnd();
    return d;
}

struct StreamCase {
    const char* name;
    PixelFormat format;
    DWORD width, height;
    JpegOptions options;
};

TEST(JpegTest, EveryPullSizeGivesLibjpegsOwnLines) {
    JpegOptions restart;
    restart.restartInterval = 1;
    JpegOptions restartRows;
    restartRows.restartInterval = 7;
    JpegOptions full;
    full.subsample = false;
    full.quality = 97;
    JpegOptions bigSegments;  // skipped through the pending skip, far beyond one pull
    bigSegments.appSegments = {65533, 40000, 65533, 3};
    const StreamCase cases[] = {
        {"gray", PixelFormat::kGray, 61, 45, {}},
        {"colour 4:2:0", PixelFormat::kColor, 53, 37, {}},
        {"colour 4:4:4", PixelFormat::kColor, 29, 30, full},
        {"one pixel", PixelFormat::kColor, 1, 1, {}},
        {"restart every MCU", PixelFormat::kColor, 40, 33, restart},
        {"restart every 7 MCUs", PixelFormat::kGray, 77, 20, restartRows},
        {"large APP segments", PixelFormat::kGray, 17, 18, bigSegments},
    };
    std::mt19937 rng(12);
    for (const StreamCase& c : cases) {
        const Image image = kvarn::test::smoothImage(rng, c.format, c.width, c.height);
        const std::vector<BYTE> stream = encodeJpeg(image, c.format, c.options);
        const Image reference = decodeJpeg(stream);
        for (size_t pullBytes : {size_t{1}, size_t{7}, size_t{2048}}) {
            const DWORD stride = reference.rowBytes + static_cast<DWORD>(pullBytes % 5);
            const Decoded d =
                decodeThroughFilter(stream, reference, pullBytes, stride, {1, 5, 64, 2});
            EXPECT_EQ(d.last, S_OK) << c.name << ", pulls of " << pullBytes;
            EXPECT_EQ(d.lines, reference.bytes) << c.name << ", pulls of " << pullBytes;
            // Pulling ahead of the decoder stops at the marker after the scan, so a source
            // whose stream is over is never asked again (a device source would fail).
            EXPECT_EQ(d.pastEnd, 0) << c.name << ", pulls of " << pullBytes;
        }
    }
}

TEST(JpegTest, AllLinesAtOnceThenOneMoreFails) {
    std::mt19937 rng(2);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kGray, 100, 50);
    const std::vector<BYTE> stream = encodeJpeg(image, PixelFormat::kGray);
    const Image reference = decodeJpeg(stream);
    StreamSource source(stream, 100, 50, 100, 2048);
    CIpmJpeg jpeg;
    jpeg.setImageSource(&source);
    ASSERT_EQ(jpeg.initialize(), S_OK);
    std::vector<BYTE> lines(50 * 100);
    DWORD result = 0;
    EXPECT_EQ(jpeg.getLinesData(50, lines.data(), &result), S_OK);
    EXPECT_EQ(result, 5000u);
    EXPECT_EQ(lines, reference.bytes);
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(jpeg.getLinesData(1, lines.data(), &result), E_FAIL);
        EXPECT_EQ(result, 0u);
    }
    // initialize starts a new decode of the source's stream.
    ASSERT_EQ(jpeg.initialize(), S_OK);
    EXPECT_EQ(pull(jpeg, 50, 100, {7}).lines, reference.bytes);
}

TEST(JpegTest, TwoDecodersInterleavedLineByLineKeepTheirOwnState) {
    std::mt19937 rng(5);
    const Image a = kvarn::test::smoothImage(rng, PixelFormat::kColor, 90, 70);
    const Image b = kvarn::test::smoothImage(rng, PixelFormat::kGray, 64, 81);
    const std::vector<BYTE> streamA = encodeJpeg(a, PixelFormat::kColor);
    JpegOptions restart;
    restart.restartInterval = 3;
    const std::vector<BYTE> streamB = encodeJpeg(b, PixelFormat::kGray, restart);
    const Image refA = decodeJpeg(streamA), refB = decodeJpeg(streamB);
    StreamSource sourceA(streamA, 90, 70, 270, 7), sourceB(streamB, 64, 81, 64, 2048);
    CIpmJpeg jpegA, jpegB;
    jpegA.setImageSource(&sourceA);
    jpegB.setImageSource(&sourceB);
    ASSERT_EQ(jpegA.initialize(), S_OK);
    ASSERT_EQ(jpegB.initialize(), S_OK);
    Decoded da, db;
    for (DWORD y = 0; y < 81; ++y) {
        if (y < 70) {
            const Decoded one = pull(jpegA, 1, 270, {1});
            da.lines.insert(da.lines.end(), one.lines.begin(), one.lines.end());
        }
        const Decoded one = pull(jpegB, 1, 64, {1});
        db.lines.insert(db.lines.end(), one.lines.begin(), one.lines.end());
    }
    EXPECT_EQ(da.lines, refA.bytes);
    EXPECT_EQ(db.lines, refB.bytes);
}

// Truncated and corrupt streams: the lines before the fault are libjpeg's own, then E_FAIL, and
// every later call fails too.
TEST(JpegTest, DamagedStreamsGiveTheLinesBeforeTheFaultThenFail) {
    std::mt19937 rng(9);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kColor, 64, 96);
    JpegOptions restart;
    restart.restartInterval = 4;
    const std::vector<BYTE> stream = encodeJpeg(image, PixelFormat::kColor, restart);
    const Image reference = decodeJpeg(stream);
    const auto scan = static_cast<std::ptrdiff_t>(kvarn::test::scanDataStart(stream));
    ASSERT_GT(scan, 0);
    const std::ptrdiff_t late = scan + (static_cast<std::ptrdiff_t>(stream.size()) - scan) * 4 / 5;

    struct Damage {
        const char* name;
        std::vector<BYTE> stream;
        DWORD atLeast;  // lines that must come out before the failure
    };
    std::vector<Damage> damages;
    damages.push_back({"cut before the scan", {stream.begin(), stream.begin() + scan - 3}, 0});
    damages.push_back({"cut late in the scan", {stream.begin(), stream.begin() + late}, 48});
    damages.push_back({"cut before the end marker", {stream.begin(), stream.end() - 2}, 64});
    std::vector<BYTE> marker(stream.begin(), stream.begin() + late);
    marker.insert(marker.end(), {0xFF, 0xD9});  // an end marker in the middle of the scan
    marker.insert(marker.end(), stream.begin() + late, stream.end());
    damages.push_back({"end marker inside the scan", marker, 48});
    std::vector<BYTE> frame = stream;
    for (size_t i = 2; i + 9 < static_cast<size_t>(scan);
         ++i) {  // the frame header's height set to 0
        if (frame[i] == 0xFF && frame[i + 1] == 0xC0) {
            frame[i + 5] = frame[i + 6] = 0;
            break;
        }
    }
    damages.push_back({"frame of height 0", frame, 0});
    std::vector<BYTE> table = stream;
    for (size_t i = 2; i + 5 < static_cast<size_t>(scan);
         ++i) {  // a Huffman table with more codes than values
        if (table[i] == 0xFF && table[i + 1] == 0xC4) {
            std::fill(table.begin() + static_cast<std::ptrdiff_t>(i) + 5,
                      table.begin() + static_cast<std::ptrdiff_t>(i) + 21, 0xFF);
            break;
        }
    }
    damages.push_back({"bad Huffman table", table, 0});

    for (const Damage& d : damages) {
        for (size_t pullBytes : {size_t{7}, size_t{2048}}) {
            StreamSource source(d.stream, 64, 96, 192, pullBytes);
            CIpmJpeg jpeg;
            jpeg.setImageSource(&source);
            ASSERT_EQ(jpeg.initialize(), S_OK) << d.name;
            const Decoded got = pull(jpeg, 96, 192, {5});
            EXPECT_EQ(got.last, E_FAIL) << d.name;
            EXPECT_GE(got.count, d.atLeast) << d.name << ", pulls of " << pullBytes;
            EXPECT_TRUE(std::equal(got.lines.begin(), got.lines.end(), reference.bytes.begin()))
                << d.name << ": the lines before the fault differ";
            std::vector<BYTE> more(192);
            DWORD result = 1;
            EXPECT_EQ(jpeg.getLinesData(1, more.data(), &result), E_FAIL) << d.name;
            EXPECT_EQ(result, 0u);
        }
    }
}

// Streams this decoder does not take end at once, before any line, without touching more memory
// than a line's worth.
TEST(JpegTest, StreamKindsOutsideBaselineFailCleanly) {
    std::mt19937 rng(4);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kColor, 40, 24);
    JpegOptions progressive, arithmetic, cmyk;
    progressive.progressive = true;
    arithmetic.arithmetic = true;
    cmyk.cmyk = true;
    std::vector<BYTE> twelveBit = encodeJpeg(image, PixelFormat::kColor);
    std::vector<BYTE> huge = twelveBit;
    for (size_t i = 2; i + 9 < twelveBit.size(); ++i) {
        if (twelveBit[i] == 0xFF && twelveBit[i + 1] == 0xC0) {
            twelveBit[i + 1] = 0xC1;  // extended sequential, 12-bit samples
            twelveBit[i + 4] = 12;
            huge[i + 5] = huge[i + 7] = 0xFF;  // 65,500-odd pixels each way
            huge[i + 6] = huge[i + 8] = 0xD0;
            break;
        }
    }
    const struct {
        const char* name;
        std::vector<BYTE> stream;
    } cases[] = {
        {"progressive", encodeJpeg(image, PixelFormat::kColor, progressive)},
        {"arithmetic", encodeJpeg(image, PixelFormat::kColor, arithmetic)},
        {"CMYK", encodeJpeg(image, PixelFormat::kColor, cmyk)},
        {"12-bit", twelveBit},
        {"huge declared size", huge},
        {"not JPEG", std::vector<BYTE>(5000, 0x42)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        StreamSource source(c.stream, 40, 24, 120, 2048);
        CIpmJpeg jpeg;
        jpeg.setImageSource(&source);
        ASSERT_EQ(jpeg.initialize(), S_OK) << c.name;
        std::vector<BYTE> lines(24 * 120);
        DWORD result = 7;
        EXPECT_EQ(jpeg.getLinesData(24, lines.data(), &result), E_FAIL) << c.name;
        EXPECT_EQ(result, 0u) << c.name;
    }
}

TEST(JpegTest, ADecodedLineWiderThanTheLineSizeIsRefused) {
    std::mt19937 rng(6);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kColor, 30, 10);
    StreamSource source(encodeJpeg(image, PixelFormat::kColor), 30, 10, 89, 2048);  // 90 needed
    CIpmJpeg jpeg;
    jpeg.setImageSource(&source);
    ASSERT_EQ(jpeg.initialize(), S_OK);
    std::vector<BYTE> lines(10 * 89 + 16, 0xEE);
    DWORD result = 5;
    EXPECT_EQ(jpeg.getLinesData(10, lines.data(), &result), E_FAIL);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), 0xEE),
              static_cast<std::ptrdiff_t>(lines.size()));
}

TEST(JpegTest, SourceFailuresAndMisuse) {
    std::mt19937 rng(7);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kGray, 50, 160);
    const std::vector<BYTE> stream = encodeJpeg(image, PixelFormat::kGray);
    const Image reference = decodeJpeg(stream);
    {  // The source's failure comes back as it is, after the lines decoded before it.
        StreamSource source(stream, 50, 160, 50, 100);
        source.failAtPull(static_cast<int>(stream.size() / 100 / 2));
        CIpmJpeg jpeg;
        jpeg.setImageSource(&source);
        ASSERT_EQ(jpeg.initialize(), S_OK);
        const Decoded got = pull(jpeg, 160, 50, {160});
        EXPECT_EQ(got.last, E_OUTOFMEMORY);
        EXPECT_GT(got.count, 0u);
        EXPECT_TRUE(std::equal(got.lines.begin(), got.lines.end(), reference.bytes.begin()));
    }
    CIpmJpeg jpeg;
    DWORD result = 3;
    BYTE line[50];
    EXPECT_EQ(jpeg.setImageSource(nullptr), E_POINTER);
    EXPECT_EQ(jpeg.initialize(), E_POINTER);
    EXPECT_EQ(jpeg.getLinesData(1, line, &result), E_POINTER);
    EXPECT_EQ(result, 0u);
    StreamSource source(stream, 50, 160, 50, 2048);
    jpeg.setImageSource(&source);
    EXPECT_EQ(jpeg.getLinesData(1, line, &result), E_FAIL);  // not initialized
    ASSERT_EQ(jpeg.initialize(), S_OK);
    EXPECT_EQ(jpeg.getLinesData(0, line, &result), S_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(jpeg.uninitialize(), S_OK);
    EXPECT_EQ(jpeg.getLinesData(1, line, &result), E_POINTER);  // the source is forgotten
}

// ---- CIpmImageSourceJpeg ----

TEST(ImageSourceJpegTest, ReportsTheDecodedSizeAndServesTheFileToCIpmJpeg) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(8);
    for (PixelFormat format : {PixelFormat::kGray, PixelFormat::kColor}) {
        const Image image = kvarn::test::smoothImage(rng, format, 100, 50);
        const std::vector<BYTE> stream = encodeJpeg(image, format);
        const std::string path = folder.file("page.jpg");
        kvarn::test::writeFile(path, stream);
        CIpmImageSourceJpeg file;
        ASSERT_EQ(file.setParameters(path.c_str()), S_OK);
        CIpmJpeg jpeg;
        ASSERT_EQ(jpeg.setImageSource(&file), S_OK);
        ASSERT_EQ(jpeg.initialize(), S_OK);
        const DWORD lineSize = format == PixelFormat::kColor ? 300 : 100;
        EXPECT_EQ(file.getImageWidth(), 100u);
        EXPECT_EQ(file.getImageHeight(), 50u);
        EXPECT_EQ(file.getLineBufferSize(), lineSize);
        EXPECT_EQ(jpeg.getLineBufferSize(), lineSize);
        EXPECT_EQ(pull(jpeg, 50, lineSize, {3}).lines, decodeJpeg(stream).bytes);
        // Byte mode only.
        BYTE bytes[16];
        DWORD result = 16;
        ASSERT_EQ(file.initialize(), S_OK);
        EXPECT_EQ(file.getLinesData(1, bytes, &result), E_INVALIDARG);
        EXPECT_EQ(result, 0u);
        result = 16;
        EXPECT_EQ(file.getLinesData(0, bytes, &result), S_OK);
        EXPECT_EQ(result, 16u);
        EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 16),
                  std::vector<BYTE>(stream.begin(), stream.begin() + 16));
        result = 0x80000000u;  // negative as signed: nothing is read
        EXPECT_EQ(file.getLinesData(0, bytes, &result), S_OK);
        EXPECT_EQ(result, 0u);
    }
}

TEST(ImageSourceJpegTest, MissingShortAndForeignFiles) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(10);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kGray, 300, 40);
    const std::vector<BYTE> stream = encodeJpeg(image, PixelFormat::kGray);
    kvarn::test::writeFile(
        folder.file("head.jpg"),
        {stream.begin(),
         stream.begin() + static_cast<std::ptrdiff_t>(kvarn::test::scanDataStart(stream))});
    kvarn::test::writeFile(folder.file("text.jpg"), std::vector<BYTE>(3000, 'x'));
    const struct {
        std::string path;
        HRESULT expected;
    } cases[] = {
        {folder.file("missing.jpg"), HFILE_ERROR},
        {folder.file("head.jpg"), E_FAIL},  // ends before its first line
        {folder.file("text.jpg"), E_FAIL},
    };
    for (const auto& c : cases) {
        CIpmImageSourceJpeg file;
        ASSERT_EQ(file.setParameters(c.path.c_str()), S_OK);
        EXPECT_EQ(file.initialize(), c.expected) << c.path;
        DWORD result = 4;
        BYTE bytes[4];
        EXPECT_EQ(file.getLinesData(0, bytes, &result), E_FAIL) << c.path;  // no file to serve
        EXPECT_EQ(result, 0u);
    }
    CIpmImageSourceJpeg file;
    EXPECT_EQ(file.setParameters(std::string(255, 'a').c_str()), S_OK);
    EXPECT_EQ(file.setParameters(std::string(256, 'a').c_str()), E_INVALIDARG);
    EXPECT_EQ(file.initialize(), HFILE_ERROR);  // the refused name left none
    EXPECT_EQ(file.setParameters(nullptr), E_POINTER);
}

// libjpeg's messages land in the filter trace; nothing reaches stdout or stderr.
TEST(JpegTest, LibjpegMessagesGoToTheTraceOnly) {
    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    resetTrace();
    registry.setString(kvarn::test::kDebugKey, "LogDir", folder.str());
    registry.setDword(kvarn::test::kDebugKey, "LogFlagIPM", 1);
    ASSERT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
    std::mt19937 rng(11);
    const Image image = kvarn::test::smoothImage(rng, PixelFormat::kGray, 20, 20);
    std::vector<BYTE> stream = encodeJpeg(image, PixelFormat::kGray);
    stream.insert(
        stream.begin() + static_cast<std::ptrdiff_t>(kvarn::test::scanDataStart(stream)) + 10,
        {0xFF, 0xD9});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        StreamSource source(stream, 20, 20, 20, 2048);
        CIpmJpeg jpeg;
        jpeg.setImageSource(&source);
        jpeg.initialize();
        EXPECT_EQ(pull(jpeg, 20, 20, {20}).last, E_FAIL);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string log = kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt"));
    EXPECT_NE(log.find("libjpeg: Corrupt JPEG data"), std::string::npos) << log;
    resetTrace();
}

// The decoder layer as a filter drives it: nothing is taken before open or after close, a feed
// that would leave more bytes waiting than any stream needs is refused whole and the decode goes
// on with what follows; a failed decode stays failed.
TEST(JpegDecoderTest, FeedsItCannotHoldAreRefusedAndTheDecodeGoesOn) {
    std::mt19937 rng(31);
    const std::vector<BYTE> stream =
        encodeJpeg(kvarn::test::smoothImage(rng, PixelFormat::kGray, 21, 9), PixelFormat::kGray);
    JpegDecoder decoder;
    EXPECT_EQ(decoder.JpegDecodeFeed(stream.data(), stream.size()), 0) << "before open";
    ASSERT_EQ(decoder.JpegDecodeOpen(), 1);
    const std::vector<BYTE> flood(kJpegMaxWaitingBytes + 1, 0);
    EXPECT_EQ(decoder.JpegDecodeFeed(flood.data(), flood.size()), 0);
    EXPECT_EQ(decoder.waitingBytes(), 0u);
    ASSERT_EQ(decoder.JpegDecodeFeed(stream.data(), stream.size()), 1);
    std::vector<BYTE> lines;
    JpegLine line;
    JpegStep step = JpegStep::kNeedData;
    while ((step = decoder.JpegDecodeStep(line)) == JpegStep::kLine)
        lines.insert(lines.end(), line.line, line.line + line.lineBytes);
    EXPECT_EQ(step, JpegStep::kFinished);
    EXPECT_EQ(lines, decodeJpeg(stream).bytes);
    EXPECT_EQ(decoder.JpegDecodeStep(line), JpegStep::kFinished) << "asked again";
    EXPECT_EQ(decoder.JpegDecodeClose(), 1);
    EXPECT_EQ(decoder.JpegDecodeFeed(stream.data(), 1), 0) << "after close";

    ASSERT_EQ(decoder.JpegDecodeOpen(), 1);
    const std::vector<BYTE> foreign(100, 0x42);
    ASSERT_EQ(decoder.JpegDecodeFeed(foreign.data(), foreign.size()), 1);
    EXPECT_EQ(decoder.JpegDecodeStep(line), JpegStep::kFailed);
    EXPECT_EQ(decoder.JpegDecodeStep(line), JpegStep::kFailed) << "asked again";
    EXPECT_EQ(decoder.JpegDecodeClose(), 1);
}

}  // namespace
