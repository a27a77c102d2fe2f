// The trace lines and raw dumps of the filters that only the factory hands out: their parameter
// lines, their dump records and the bytes each dump holds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipm/filters/bit_scale.h"
#include "ipm/filters/brightness_contrast.h"
#include "ipm/filters/color_management.h"
#include "ipm/filters/conversions.h"
#include "ipm/filters/error_diffusion.h"
#include "ipm/filters/lossless_jpeg.h"
#include "ipm/filters/matrix.h"
#include "ipm/filters/tile.h"
#include "ipm/filters/void.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "ipm/trace.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::Image;
using kvarn::test::kDebugKey;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;

class FurtherTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetTrace();
        registry.setString(kDebugKey, "LogDir", folder.str());
        registry.setDword(kDebugKey, "LogFlagIPM", 1);
        registry.setDword(kDebugKey, "RawFlagIPM", 1);
        for (int kind = 0; kind < kRawDumpKindCount; ++kind)
            registry.setDword(kDebugKey + "\\IPM", rawDumpKindName(kind), 1);
        ASSERT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
        ASSERT_EQ(rawStart("KvarnIPMRaw.txt", "Kvar"), 1);
        logHeader = log().size();
        rawHeader = record().size();
    }
    void TearDown() override { resetTrace(); }

    std::vector<std::string> log() const {
        return kvarn::test::lines(kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt")));
    }
    std::vector<std::string> record() const {
        return kvarn::test::lines(kvarn::test::readTextFile(folder.file("KvarnIPMRaw.txt")));
    }
    std::string dump(const std::string& kind) const {
        return kvarn::test::readFile(folder.file(kind + "0001.raw"));
    }

    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    size_t logHeader = 0;
    size_t rawHeader = 0;
};

// True when `wanted` appear in `lines` in this order (other lines between them).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& wanted) {
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < wanted.size() && line == wanted[next])
            ++next;
    }
    if (next == wanted.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no line \"" << wanted[next] << "\" after the ones before";
}

TEST_F(FurtherTraceTest, AWholeLifeByteForByte) {
    Image in = Image::blank(PixelFormat::kGray, 4, 2);
    in.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    MemorySource source(in);
    std::vector<BYTE> out(8);
    std::string sourceHex, bufferHex;
    {
        CIpmVoid filter;
        filter.setImageSource(&source);
        filter.setParameters(2, 1, -2, 3, 0, 1);
        filter.initialize();
        DWORD result = 0;
        filter.getLinesData(2, out.data(), &result);
        sourceHex = kvarn::test::traceHex(&source);
        bufferHex = kvarn::test::traceHex(out.data());
    }
    const auto lines = log();
    const std::vector<std::string> traced(lines.begin() + static_cast<long>(logHeader),
                                          lines.end());
    const std::vector<std::string> expected = {
        " ",
        "CIpmVoid::CIpmVoid()",
        "  Return()",
        " ",
        "CIpmVoid::setImageSource()",
        "  *pIIpmImageSource = " + sourceHex,
        "  Return( S_OK )",
        " ",
        "CIpmVoid::setParameters()",
        "  ColorMode = Gray",
        "  dwTopVoidPixel = 1",
        "  dwBottomVoidPixel = -2",
        "  dwLeftVoidPixel = 3",
        "  dwRightVoidPixel = 0",
        "  reverse = 1",
        "  Return( S_OK )",
        " ",
        "CIpmVoid::initialize()",
        "  Return( S_OK )",
        " ",
        "CIpmVoid::getLinesData()",
        "  nLine = 2",
        "  *pImageBuffer = " + bufferHex,
        "  Return( S_OK )",
        " ",
        "CIpmVoid::~CIpmVoid()",
        "  CIpmVoid::uninitialize()",
        "    Return( S_OK )",
        "  Return()",
    };
    EXPECT_EQ(traced, expected);
    const auto rec = record();
    ASSERT_EQ(rec.size(), rawHeader + 3);
    EXPECT_EQ(rec[rawHeader], "Filename : " + folder.str() + "\\IpmVoid0001.raw");
    EXPECT_EQ(rec[rawHeader + 1], "  CIpmVoid::");
    EXPECT_EQ(rec[rawHeader + 2], "    width = 4, height = 2, buffersize = 4");
    EXPECT_EQ(dump("IpmVoid"), std::string(out.begin(), out.end()));
}

TEST_F(FurtherTraceTest, TheColourModeIsTracedByName) {
    CIpmVoid filter;
    for (LONG mode : {0, 5, 3})
        filter.setParameters(mode, 0, 0, 0, 0, 0);
    EXPECT_TRUE(
        inOrder(log(), {"  ColorMode = Mono", "  ColorMode = FullColor", "  ColorMode = unKnown"}));
}

struct TraceCase {
    const char* title;  // the dump title without "::"
    const char* kind;
    PixelFormat input;
    // The filter connected to `source` and set up; `folder` may hold a file it reads.
    std::function<std::unique_ptr<IIpmImageSource>(IIpmImageSource* source,
                                                   const kvarn::test::TempDir& folder)>
        make;
    std::vector<std::string> lines;  // parameter lines, in order
    const char* sizes;               // the dump record's sizes
};

template <class Filter>
std::unique_ptr<Filter> connected(IIpmImageSource* source) {
    auto filter = std::make_unique<Filter>();
    filter->setImageSource(source);
    return filter;
}

TEST_F(FurtherTraceTest, ParametersDumpRecordsAndDumpsOfEachFilter) {
    const LONG matrix[27] = {0, 0, 0, 0, 256, 0, 0, 0, 0};
    const TraceCase cases[] = {
        {"CIpmBitScale",
         "IpmBitscale",
         PixelFormat::kGray,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmBitScale>(s);
             f->setParameters(16, 3, 2);
             return f;
         },
         {"CIpmBitScale::setParameters()", "  pixelX = 16", "  pixelY = 3", "  rowBytes = 2"},
         "width = 16, height = 3, buffersize = 2"},
        {"CIpmColorToGray",
         "IpmColorToGray",
         PixelFormat::kColor,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmColorToGray>(s);
             f->setParameters();
             return f;
         },
         {"  pCoefficients[0] = 76", "  pCoefficients[1] = 150", "  pCoefficients[2] = 29"},
         "width = 6, height = 3, buffersize = 6"},
        {"CIpmGrayToColor",
         "IpmGrayToColor",
         PixelFormat::kGray,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmGrayToColor>(s);
             f->setParameters();
             return f;
         },
         {"  pCoefficients[0] = 256", "  pCoefficients[1] = 256", "  pCoefficients[2] = 256"},
         "width = 6, height = 3, buffersize = 27"},
        {"CIpmBitonalToGray",
         "IpmBitonalToGray",
         PixelFormat::kBitonal,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmBitonalToGray>(s);
             f->setParameters();
             return f;
         },
         {"  pValue[0] = 0", "  pValue[1] = 255"},
         "width = 6, height = 3, buffersize = 6"},
        {"CIpmBrightnessContrastG",
         "IpmBrightnessContrast",
         PixelFormat::kGray,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmBrightnessContrastG>(s);
             f->setParameters(10, -20);
             return f;
         },
         {"CIpmBrightnessContrastG::setParameters()", "  brightness = 10", "  contrast = -20",
          "CIpmBrightnessContrastG::initialize()", "  CIpmTableLookup::setParameters()",
          "  CIpmTableLookup::initialize()"},
         "width = 6, height = 3, buffersize = 9"},
        {"CIpmErrorDiffusion1G",
         "IpmErrorDiffusion1G",
         PixelFormat::kGray,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmErrorDiffusion1G>(s);
             f->setParameters();
             return f;
         },
         {"CIpmErrorDiffusion1G::setParameters()", "  Return( S_OK )"},
         "width = 6, height = 3, buffersize = 9"},
        {"CIpmErrorDiffusion2G",
         "IpmErrorDiffusion2G",
         PixelFormat::kGray,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmErrorDiffusion2G>(s);
             f->setParameters();
             return f;
         },
         {"  pCoefficient[0] = 75", "  pCoefficient[1] = 52", "  pCoefficient[2] = 75",
          "  pCoefficient[3] = 52"},
         "width = 6, height = 3, buffersize = 9"},
        {"CIpmMatrix<MSIZE,BPP>",
         "IpmMatrix",
         PixelFormat::kGray,
         [&](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmMatrix3G>(s);
             f->setParameters(matrix);
             return f;
         },
         {"CIpmMatrix<MSIZE,BPP>::setParameters()", "CIpmMatrix<MSIZE,BPP>::initialize()"},
         "width = 6, height = 3, buffersize = 6"},
        {"CIpmTile",
         "IpmTile",
         PixelFormat::kColor,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmTileC>(s);
             f->setParameters(5, 4);
             return f;
         },
         {"CIpmTile::setParameters()", "  width = 5", "  height = 4"},
         "width = 5, height = 4, buffersize = 15"},
        {"CIpmIcm",
         "IpmIcm",
         PixelFormat::kColor,
         [](IIpmImageSource* s, const auto&) {
             auto f = connected<CIpmIcm>(s);
             f->setParameters("d.icm", "s.icm", "third");
             return f;
         },
         {"CIpmIcm::setParameters()", "  *destIcmProfileName = d.icm",
          "  *sourceIcmProfileName = s.icm", "  Return( S_OK )"},
         "width = 6, height = 3, buffersize = 21"},
        {"CIpmColorMatching",
         "IpmColorMatching",
         PixelFormat::kColor,
         [](IIpmImageSource* s, const kvarn::test::TempDir& dir) {
             std::vector<BYTE> file(60, 0);
             for (size_t i = 0; i < 4; ++i)
                 file[46 + 2 * i] = static_cast<BYTE>(i + 1);
             kvarn::test::writeFile(dir.file("t.clm"), file);
             auto f = connected<CIpmColorMatching>(s);
             f->setParameters(dir.file("t.clm").c_str(), nullptr);
             return f;
         },
         {"CIpmColorMatching::setParameters()", "  szClmPath = " + folder.file("t.clm"),
          "  ClmGamma(R,B,G,W) = (1,2,3,4)"},
         "width = 6, height = 3, buffersize = 21"},
    };
    for (const auto& c : cases) {
        std::mt19937 rng(1);
        const DWORD stride = kvarn::test::pixelBytes(c.input, 6) + 3;
        MemorySource source(kvarn::test::randomImage(rng, c.input, 6, 3, stride));
        const size_t before = log().size();
        const size_t recordBefore = record().size();
        std::string delivered;
        {
            auto filter = c.make(&source, folder);
            ASSERT_EQ(filter->initialize(), S_OK) << c.title;
            std::vector<BYTE> out(2 * size_t{filter->getLineBufferSize()});
            DWORD result = 0;
            ASSERT_EQ(filter->getLinesData(2, out.data(), &result), S_OK) << c.title;
            delivered.assign(out.begin(), out.end());
        }
        const auto lines = log();
        EXPECT_TRUE(inOrder({lines.begin() + static_cast<long>(before), lines.end()}, c.lines))
            << c.title;
        const auto rec = record();
        // Brightness and contrast record the inner table lookup's dump first.
        ASSERT_GE(rec.size(), recordBefore + 3) << c.title;
        const size_t at = rec.size() - 3;
        EXPECT_EQ(rec[at], "Filename : " + folder.str() + "\\" + c.kind + "0001.raw") << c.title;
        EXPECT_EQ(rec[at + 1], std::string("  ") + c.title + "::") << c.title;
        EXPECT_EQ(rec[at + 2], std::string("    ") + c.sizes) << c.title;
        EXPECT_EQ(dump(c.kind), delivered) << c.title;
    }
    // The inner filter of brightness and contrast dumps the same lines under its own kind.
    EXPECT_EQ(dump("IpmTableLookup"), dump("IpmBrightnessContrast"));
}

TEST_F(FurtherTraceTest, LosslessJpegTracesItsParametersAndDumpsItsLines) {
    MemorySource stream(Image::blank(2, 2, 16, 16));  // two lines of category-0 codes
    {
        CIpmLossLessJpeg filter;
        filter.setImageSource(&stream);
        filter.setParameters(1, 8);
        ASSERT_EQ(filter.initialize(), S_OK);
        std::vector<BYTE> out(4);
        DWORD result = 0;
        ASSERT_EQ(filter.getLinesData(2, out.data(), &result), S_OK);
    }
    EXPECT_TRUE(inOrder(log(), {"CIpmLossLessJpeg::setParameters()", "  chan = 1",
                                "  bitsPerPixel = 8", "  Return( S_OK )"}));
    EXPECT_TRUE(
        inOrder(record(), {"  CIpmLossLessJpeg::", "    width = 2, height = 2, buffersize = 2"}));
    EXPECT_EQ(dump("IpmLossLessJpeg"), std::string(4, 127));
}

}  // namespace
