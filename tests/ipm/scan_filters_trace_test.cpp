// What the scan-path filters write to the trace log and the raw dumps: the names they trace
// under, their parameter lines, the dump record and the dumped lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipm/filters/ave_linear.h"
#include "ipm/filters/average.h"
#include "ipm/filters/bilinear.h"
#include "ipm/filters/byte_handling.h"
#include "ipm/filters/line_gap.h"
#include "ipm/filters/line_to_dot.h"
#include "ipm/filters/linear.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "ipm/trace.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;

// One row per filter case: `make` builds the filter over a 5 x 5 image of format `input`, and the
// other fields are what the test then demands of the output geometry, the log, the dump record and
// the dump file.
struct Traced {
    const char* constructor;  // "<class>::<class>()"
    // Each is compared with a whole log line after its leading spaces; an empty list means that no
    // parameter line is checked.
    std::vector<std::string> parameterLines;
    const char* linesEntry;  // the getLinesData entry line
    // Also the stem of the dump file's name: "IpmLinear" leads to "IpmLinear0001.raw". Several
    // rows share one family.
    const char* kind;        // dump family
    // The second line of the dump record, where two spaces precede it.
    const char* title;
    DWORD width, height, lineSize;  // of the output
    PixelFormat input;
    // Connects a new filter to `source` and gives it its parameters.
    std::function<std::unique_ptr<IIpmImageSource>(IIpmImageSource& source)> make;
};

// The three factories below drop the results of the setters; a filter that was set up badly shows
// up at the test's initialize() call. The filter gets just the address of `source`, so the source
// has to outlive it.
template <class Filter>
std::unique_ptr<IIpmImageSource> scaler(IIpmImageSource& source, DWORD d, DWORD e, DWORD r) {
    auto f = std::make_unique<Filter>();
    f->setImageSource(&source);
    f->setParameters(d, e, r);
    return f;
}

// For the two filters that take a number of lines as their single parameter.
template <class Filter>
std::unique_ptr<IIpmImageSource> gapFilter(IIpmImageSource& source, DWORD gap) {
    auto f = std::make_unique<Filter>();
    f->setImageSource(&source);
    f->setParameters(gap);
    return f;
}

// For the two filters without parameters; setParameters() is called all the same, as for the other
// filters.
template <class Filter>
std::unique_ptr<IIpmImageSource> planes(IIpmImageSource& source) {
    auto f = std::make_unique<Filter>();
    f->setImageSource(&source);
    f->setParameters();
    return f;
}

// The target is 6 x 4 from a 5 x 5 source, so the width grows while the height shrinks. A line of
// 7 bytes is one more than the 6 gray pixels need, which shows that the requested stride, not the
// width, decides the buffer size.
const std::vector<std::string> kScaleLines = {"TwainPixelX = 6", "TwainPixelY = 4",
                                              "TwainRowBytes = 7"};
// 6 pixels x 3 bytes are 18, again with one spare byte.
const std::vector<std::string> kColourScaleLines = {"TwainPixelX = 6", "TwainPixelY = 4",
                                                    "TwainRowBytes = 19"};

// The sizes follow from the 5 x 5 source: a gap of 2 leaves 5 - 2 = 3 lines when removed and gives
// 5 + 2 = 7 when made, and the plane conversions keep 5 x 5 at 15 bytes. The entry line names the
// gray or colour class for three of the scaler families, but the three CIpmLinear variants share
// "CIpmLinear::getLinesData()". A bitonal source is expected to come out in the same 7-byte lines
// as a gray one.
std::vector<Traced> tracedFilters() {
    return {
        {"CIpmAverage::CIpmAverage()", kScaleLines, "CIpmAverageGray::getLinesData()", "IpmAverage",
         "CIpmAverage::", 6, 4, 7, PixelFormat::kGray,
         [](IIpmImageSource& s) { return scaler<CIpmAverageGray>(s, 6, 4, 7); }},
        {"CIpmAverage::CIpmAverage()", kColourScaleLines, "CIpmAverageColor::getLinesData()",
         "IpmAverage", "CIpmAverage::", 6, 4, 19, PixelFormat::kColor,
         [](IIpmImageSource& s) { return scaler<CIpmAverageColor>(s, 6, 4, 19); }},
        {"CIpmAveLinear::CIpmAveLinear()", kScaleLines, "CIpmAveLinearGray::getLinesData()",
         "IpmAveLinear", "CIpmAveLinear::", 6, 4, 7, PixelFormat::kGray,
         [](IIpmImageSource& s) { return scaler<CIpmAveLinearGray>(s, 6, 4, 7); }},
        {"CIpmAveLinear::CIpmAveLinear()", kColourScaleLines, "CIpmAveLinearColor::getLinesData()",
         "IpmAveLinear", "CIpmAveLinear::", 6, 4, 19, PixelFormat::kColor,
         [](IIpmImageSource& s) { return scaler<CIpmAveLinearColor>(s, 6, 4, 19); }},
        {"CIpmBiLinear::CIpmBiLinear()", kScaleLines, "CIpmBiLinearGray::getLinesData()",
         "IpmBiLinear", "CIpmBiLinear::", 6, 4, 7, PixelFormat::kGray,
         [](IIpmImageSource& s) { return scaler<CIpmBiLinearGray>(s, 6, 4, 7); }},
        {"CIpmBiLinear::CIpmBiLinear()", kColourScaleLines, "CIpmBiLinearColor::getLinesData()",
         "IpmBiLinear", "CIpmBiLinear::", 6, 4, 19, PixelFormat::kColor,
         [](IIpmImageSource& s) { return scaler<CIpmBiLinearColor>(s, 6, 4, 19); }},
        {"CIpmLinear::CIpmLinear()", kScaleLines, "CIpmLinear::getLinesData()", "IpmLinear",
         "CIpmLinear::", 6, 4, 7, PixelFormat::kGray,
         [](IIpmImageSource& s) { return scaler<CIpmLinearGray>(s, 6, 4, 7); }},
        {"CIpmLinear::CIpmLinear()", kColourScaleLines, "CIpmLinear::getLinesData()", "IpmLinear",
         "CIpmLinear::", 6, 4, 19, PixelFormat::kColor,
         [](IIpmImageSource& s) { return scaler<CIpmLinearColor>(s, 6, 4, 19); }},
        {"CIpmLinear::CIpmLinear()", kScaleLines, "CIpmLinear::getLinesData()", "IpmLinear",
         "CIpmLinear::", 6, 4, 7, PixelFormat::kBitonal,
         [](IIpmImageSource& s) { return scaler<CIpmLinearMono>(s, 6, 4, 7); }},
        {"CIpmLineGap::CIpmLineGap()",
         {"Gap = 2"},
         "CIpmLineGap::getLinesData()",
         "IpmLineGap",
         "CIpmLineGap::",
         5,
         3,
         15,
         PixelFormat::kColor,
         [](IIpmImageSource& s) { return gapFilter<CIpmLineGap>(s, 2); }},
        {"CIpmLineGapMake::CIpmLineGapMake()",
         {"Gap = 2"},
         "CIpmLineGapMake::getLinesData()",
         "IpmLineGapMake",
         "CIpmLineGapMake::",
         5,
         7,
         15,
         PixelFormat::kColor,
         [](IIpmImageSource& s) { return gapFilter<CIpmLineGapMake>(s, 2); }},
        {"CIpmLineToDot::CIpmLineToDot()",
         {},
         "CIpmLineToDot::getLinesData()",
         "IpmLineToDot",
         "CIpmLineToDot::",
         5,
         5,
         15,
         PixelFormat::kColor,
         [](IIpmImageSource& s) { return planes<CIpmLineToDot>(s); }},
        {"CIpmDotToLine::CIpmDotToLine()",
         {},
         "CIpmDotToLine::getLinesData()",
         "IpmDotToLine",
         "CIpmDotToLine::",
         5,
         5,
         15,
         PixelFormat::kColor,
         [](IIpmImageSource& s) { return planes<CIpmDotToLine>(s); }},
        {"CIpmByteHandling::CIpmByteHandling()",
         {"byte = 12", "mode = 0", "Compression = 0"},
         "CIpmByteHandling::getLinesData()",
         "IpmByteHandling",
         "CIpmByteHandling::",
         5,
         5,
         12,
         PixelFormat::kColor,
         [](IIpmImageSource& s) {
             auto f = std::make_unique<CIpmByteHandling>();
             f->setImageSource(&s);
             // The 12 is traced as "byte" and must come back as the line buffer size, less than
             // the 15 bytes of a source line.
             f->setParameters(12, 0, 0);
             return std::unique_ptr<IIpmImageSource>(std::move(f));
         }},
    };
}

// Points the trace at a fresh folder with log and raw dumps switched on. TearDown runs before the
// members are destroyed, so the trace is reset while its folder and registry values still exist.
class ScanFilterTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Trace state outlives a single test, so it is reset on both sides of each one.
        resetTrace();
        registry.setString(kvarn::test::kDebugKey, "LogDir", folder.str());
        registry.setDword(kvarn::test::kDebugKey, "LogFlagIPM", 1);
        registry.setDword(kvarn::test::kDebugKey, "RawFlagIPM", 1);
    }
    void TearDown() override { resetTrace(); }

    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
};

// Ignores indentation but compares the whole rest of the line, so "nLine = 1" does not match
// "nLine = 10". Blank lines are skipped first because substr() throws when given npos.
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
               return line.find_first_not_of(' ') != std::string::npos &&
                      line.substr(line.find_first_not_of(' ')) == text;
           }) != lines.end();
}

TEST_F(ScanFilterTraceTest, EachFilterTracesItsNamesParametersAndDump) {
    std::mt19937 rng(1);
    for (const Traced& t : tracedFilters()) {
        SCOPED_TRACE(t.linesEntry);
        // Gray and colour rows share a dump family and each expects number 0001, so every pass
        // needs a fresh trace state.
        resetTrace();
        for (const char* kind :
             {"IpmAverage", "IpmAveLinear", "IpmBiLinear", "IpmLinear", "IpmLineGap",
              "IpmLineGapMake", "IpmLineToDot", "IpmDotToLine", "IpmByteHandling"})
            registry.setDword(kvarn::test::kDebugKey + "\\IPM", kind, 1);
        ASSERT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
        ASSERT_EQ(rawStart("KvarnIPMRaw.txt", "Kvar"), 1);
        // The folder serves the whole loop and its files may still hold text from earlier filters.
        // The sizes taken here cut off that text and whatever the start calls wrote.
        const size_t logStartSize =
            kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt")).size();
        const size_t rawStartSize =
            kvarn::test::readTextFile(folder.file("KvarnIPMRaw.txt")).size();

        // 15 bytes a line fit 5 colour pixels exactly and leave spare bytes for gray and bitonal
        // ones.
        MemorySource source(kvarn::test::randomImage(rng, t.input, 5, 5, 15));
        std::vector<BYTE> delivered;
        {
            // The block ends the filter's life before the files are read, so anything written on
            // destruction is included in the checks.
            auto filter = t.make(source);
            ASSERT_EQ(filter->initialize(), S_OK);
            EXPECT_EQ(filter->getImageWidth(), t.width);
            EXPECT_EQ(filter->getImageHeight(), t.height);
            EXPECT_EQ(filter->getLineBufferSize(), t.lineSize);
            // Starts as a failure, so a pull that never stores a result cannot pass.
            HRESULT hr = E_FAIL;
            // Two requests, for example 1 and then 3 of 4 lines: the first accounts for "nLine =
            // 1" in the log, and the dump has to join both.
            delivered = kvarn::test::pullLines(*filter, {1, t.height - 1}, &hr);
            EXPECT_EQ(hr, S_OK);
        }
        const auto log = kvarn::test::lines(
            kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt")).substr(logStartSize));
        EXPECT_TRUE(hasLine(log, t.constructor));
        for (const std::string& line : t.parameterLines)
            EXPECT_TRUE(hasLine(log, line)) << line;
        EXPECT_TRUE(hasLine(log, t.linesEntry));
        EXPECT_TRUE(hasLine(log, "nLine = 1"));
        EXPECT_TRUE(hasLine(log, "Return( S_OK )"));

        // The record spells the path with a backslash, while the file itself is opened through
        // folder.file().
        const std::string dump = folder.str() + "\\" + t.kind + "0001.raw";
        const auto record = kvarn::test::lines(
            kvarn::test::readTextFile(folder.file("KvarnIPMRaw.txt")).substr(rawStartSize));
        // Exactly three lines: the two requests must share one dump record.
        ASSERT_EQ(record.size(), 3u);
        EXPECT_EQ(record[0], "Filename : " + dump);
        EXPECT_EQ(record[1], std::string("  ") + t.title);
        EXPECT_EQ(record[2], "    width = " + std::to_string(t.width) +
                                 ", height = " + std::to_string(t.height) +
                                 ", buffersize = " + std::to_string(t.lineSize));
        // The dump holds the delivered bytes alone, with no header.
        EXPECT_EQ(kvarn::test::readFile(folder.file(std::string(t.kind) + "0001.raw")),
                  std::string(delivered.begin(), delivered.end()));
    }
}

// A refused request leaves a line in the trace that says why.
TEST_F(ScanFilterTraceTest, RefusalsAreTraced) {
    ASSERT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
    MemorySource source(Image::blank(4, 4, 12, 12));
    CIpmLineGap filter;
    filter.setImageSource(&source);
    // 4 lines minus a gap of 4 leave 0. The refusal is expected from initialize(), which can
    // compare the gap with the source height.
    filter.setParameters(4);
    EXPECT_EQ(filter.initialize(), E_INVALIDARG);
    const auto log = kvarn::test::lines(kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt")));
    EXPECT_TRUE(hasLine(log, "***** ERROR ***** Gap = 4 leaves no line of 4"));
    // 2147942487 is 0x80070057, the value of E_INVALIDARG, written as an unsigned decimal.
    EXPECT_TRUE(hasLine(log, "Return( unKnown Error [2147942487] )"));
}

}  // namespace
