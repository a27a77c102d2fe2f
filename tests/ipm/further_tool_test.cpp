// kvarn-ipm with the filters that only the factory hands out: their parameters on the command
// line, a colour-matching file and a compressed stream as inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "kit/test_env.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

// The tool's exit status.
int runTool(const std::string& arguments) {
    const std::string command = std::string("\"") + KVARN_IPM_TOOL + "\" " + arguments;
    const int status = std::system(command.c_str());
#ifdef _WIN32
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

std::string quote(const std::string& path) {
    return "\"" + path + "\"";
}

TEST(FurtherToolTest, DecodesALosslessStreamFile) {
    kvarn::test::TempDir folder;
    // Zero bytes code category 0 throughout: every sample 128, written inverted as 127. Each
    // line of 3 samples takes 16 bytes.
    kvarn::test::writeFile(folder.file("in.lj"), std::vector<BYTE>(32, 0));
    const std::string out = quote(folder.file("out.pgm"));
    ASSERT_EQ(
        runTool("stream:" + quote(folder.file("in.lj")) + ",3,2,5 " + out + " IIpmLossLessJpeg:1"),
        0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.pgm")),
              "P5\n3 2\n255\n" + std::string(6, 127));
    // A third line that the stream does not hold fails the run.
    EXPECT_NE(
        runTool("stream:" + quote(folder.file("in.lj")) + ",3,3 " + out + " IIpmLossLessJpeg:1"),
        0);
    EXPECT_NE(
        runTool("stream:" + quote(folder.file("in.lj")) + ",3 " + out + " IIpmLossLessJpeg:1"), 0);
}

TEST(FurtherToolTest, MatchesColoursThroughAColourMatchingFile) {
    kvarn::test::TempDir folder;
    // A 3-byte table: cell 0 (all channels below 8) raises red by 10.
    std::vector<BYTE> file(63, 0);
    file[56] = 3;
    file[60] = 10;
    kvarn::test::writeFile(folder.file("good.clm"), file);
    file.pop_back();  // now shorter than its table: used as far as it goes
    kvarn::test::writeFile(folder.file("short.clm"), file);
    const std::string out = quote(folder.file("out.ppm"));
    for (const char* name : {"good.clm", "short.clm"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(
            runTool("fill:2,1,3,000102 " + out + " IIpmColorMatching:" + quote(folder.file(name))),
            0);
        EXPECT_EQ(kvarn::test::readFile(folder.file("out.ppm")),
                  std::string("P6\n2 1\n255\n\x0A\x01\x02\x0A\x01\x02", 17));
    }
    // A table longer than the filter's is refused.
    file[56] = 1;
    file[58] = 3;
    kvarn::test::writeFile(folder.file("long.clm"), file);
    EXPECT_EQ(runTool("fill:2,1,3,000102 " + out +
                      " IIpmColorMatching:" + quote(folder.file("long.clm"))),
              1);
}

TEST(FurtherToolTest, EveryFilterTakesItsParameters) {
    kvarn::test::TempDir folder;
    const std::string out = quote(folder.file("out.pbm"));
    // Gray through most of them, to bitonal at the end.
    ASSERT_EQ(runTool("fill:30,20,1,1040a0f0 " + out +
                      " IIpmMatrix3G:sharpen IIpmBrightnessContrastG:10,20 IIpmVoid:1,1,2,2"
                      " IIpmErrorDiffusion1G IIpmErrorDiffusion2G:75,52,75,52 IIpmTileG:40,30"
                      " IIpmGrayToColor IIpmMatrix3C:blur IIpmIcm:dest.icm,src.icm"
                      " IIpmBrightnessContrastC:0,0 IIpmTileC:41,31 IIpmColorToGray:76,150,29"
                      " IIpmBitScale:80,40 IIpmVoid:0,0,3,3,1 IIpmBitonalToGray:0,255"
                      " IIpmBitScale:16,8,3"),
              0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.pbm")).substr(0, 8), "P4\n16 8\n");
    // Arguments out of their ranges are usage errors (exit status 2).
    for (const char* bad :
         {"IIpmVoid:1,1", "IIpmBitScale:0,4", "IIpmErrorDiffusion2G:1,2", "IIpmTileG:4",
          "IIpmMatrix3G:soften", "IIpmBitScale:8,8 IIpmBitonalToGray:300,0"}) {
        EXPECT_EQ(runTool("fill:8,8,1,80 " + out + " " + bad), 2) << bad;
    }
}

}  // namespace
