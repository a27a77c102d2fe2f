// The kvarn-ipm tool, run as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "kit/test_env.h"

namespace {

using kvarn::test::Image;
using kvarn::test::PixelFormat;

int runTool(const std::string& arguments) {
    const std::string command = std::string("\"") + KVARN_IPM_TOOL + "\" " + arguments;
    return std::system(command.c_str());
}

std::string quote(const std::string& path) {
    return "\"" + path + "\"";
}

TEST(ToolTest, BmpThroughAColourTableToPpm) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(9);
    const Image rgb = kvarn::test::randomImage(rng, PixelFormat::kColor, 5, 3, 15);
    kvarn::test::writeFile(folder.file("in.bmp"), kvarn::test::bmpFile(rgb));
    ASSERT_EQ(runTool(quote(folder.file("in.bmp")) + " " + quote(folder.file("out.ppm")) +
                      " IIpmTableLookupC:invert --lines 2"),
              0);
    std::string expected = "P6\n5 3\n255\n";
    for (BYTE b : rgb.bytes)
        expected += static_cast<char>(255 - b);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.ppm")), expected);
}

TEST(ToolTest, GrayToBitonalPbmWithTraceEndedAtExit) {
    kvarn::test::TempDir folder;
    // 10 x 2 gray: values 0, 25, ... 225 on both lines.
    std::string pgm = "P5\n10 2\n255\n";
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 10; ++x)
            pgm += static_cast<char>(x * 25);
    }
    kvarn::test::writeFile(folder.file("in.pgm"), std::vector<BYTE>(pgm.begin(), pgm.end()));
    const std::string trace = folder.file("trace");
    ASSERT_EQ(runTool("--trace " + quote(trace) + " " + quote(folder.file("in.pgm")) + " " +
                      quote(folder.file("out.pbm")) + " IIpmGrayToBitonal:100"),
              0);
    // PBM: 1 is black, so pixels below 100 (the first four) are set.
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.pbm")),
              std::string("P4\n10 2\n\xF0\x00\xF0\x00", 12));
    const auto log = kvarn::test::lines(kvarn::test::readTextFile(trace + "/KvarnIPMLog.txt"));
    ASSERT_GE(log.size(), 8u);
    EXPECT_NE(log[log.size() - 3].find(" Log File End"), std::string::npos);
    EXPECT_EQ(kvarn::test::readFile(trace + "/IpmGrayToBitonal0001.raw"),
              std::string("\x0F\xC0\x0F\xC0", 4));
}

TEST(ToolTest, RefusesWhatItCannotRun) {
    kvarn::test::TempDir folder;
    const std::string out = quote(folder.file("out.pgm"));
    EXPECT_NE(runTool(quote(folder.file("missing.bmp")) + " " + out), 0);
    EXPECT_NE(runTool("fill:4,4,1,80 " + out + " IIpmBitonalReverse"), 0);  // gray into bitonal
    EXPECT_NE(runTool("fill:4,4,1,80 " + out + " IIpmNoSuchFilter"), 0);
    EXPECT_EQ(runTool("fill:4,4,1,80 " + out + " IIpmNullImageFilter"), 0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.pgm")),
              "P5\n4 4\n255\n" + std::string(16, '\x80'));
}

}  // namespace
