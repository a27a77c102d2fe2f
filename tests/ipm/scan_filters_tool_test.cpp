// The scan-path filters through kvarn-ipm, run as a user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "ipm/kit/filter_kit.h"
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

std::string ppm(const Image& rgb) {
    return "P6\n" + std::to_string(rgb.width) + " " + std::to_string(rgb.height) + "\n255\n" +
           std::string(rgb.bytes.begin(), rgb.bytes.end());
}

// Making a line gap and removing it, and turning pixels into planes and back, give the image
// back through the tool.
TEST(ScanFiltersToolTest, RoundTripsGiveTheImageBack) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(3);
    const Image rgb = kvarn::test::randomImage(rng, PixelFormat::kColor, 7, 9, 21);
    const std::string file = ppm(rgb);
    kvarn::test::writeFile(folder.file("in.ppm"), {file.begin(), file.end()});
    const std::string in = quote(folder.file("in.ppm")), out = quote(folder.file("out.ppm"));
    ASSERT_EQ(runTool(in + " " + out + " IIpmLineGapMake:4 CIpmLineGap:4 --lines 3"), 0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.ppm")), ppm(rgb));
    ASSERT_EQ(runTool(in + " " + out + " IIpmDotToLine IIpmLineToDot"), 0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.ppm")), ppm(rgb));
}

// A gray image halved in both directions: each pixel the truncated mean of a square.
TEST(ScanFiltersToolTest, ScalesAnImage) {
    kvarn::test::TempDir folder;
    const std::string pgm = std::string("P5\n4 2\n255\n") + "\x0a\x14\x1e\x28" + "\x32\x3c\x46\x50";
    kvarn::test::writeFile(folder.file("in.pgm"), {pgm.begin(), pgm.end()});
    ASSERT_EQ(runTool(quote(folder.file("in.pgm")) + " " + quote(folder.file("out.pgm")) +
                      " IIpmAverageGray:2,1"),
              0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.pgm")), std::string("P5\n2 1\n255\n") +
                                                                 char((10 + 20 + 50 + 60) / 4) +
                                                                 char((30 + 40 + 70 + 80) / 4));
    ASSERT_EQ(runTool(quote(folder.file("in.pgm")) + " " + quote(folder.file("big.pgm")) +
                      " IIpmBiLinearGray:8,4,10"),
              0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("big.pgm")).substr(0, 11), "P5\n8 4\n255\n");
}

// Wrong arguments are usage errors; a size the filter refuses fails the run.
TEST(ScanFiltersToolTest, RefusesWhatItCannotRun) {
    kvarn::test::TempDir folder;
    const std::string out = " " + quote(folder.file("out.ppm"));
    const std::string fill = "fill:4,6,3,102030";
    EXPECT_EQ(WEXITSTATUS(runTool(fill + out + " IIpmLineGap")), 2);
    EXPECT_EQ(WEXITSTATUS(runTool(fill + out + " IIpmAverageColor:0,3")), 2);
    EXPECT_EQ(WEXITSTATUS(runTool(fill + out + " IIpmAverageGray:2,3")), 2);   // colour lines
    EXPECT_EQ(WEXITSTATUS(runTool(fill + out + " IIpmLineGap:6")), 1);         // no line left
    EXPECT_EQ(WEXITSTATUS(runTool(fill + out + " IIpmAverageColor:1,3")), 1);  // below half
    EXPECT_EQ(runTool("--list > " + quote(folder.file("list.txt"))), 0);
    const std::string list = kvarn::test::readFile(folder.file("list.txt"));
    for (const char* name : {"IIpmLinearMono | CIpmLinearMono", "IIpmLineGap | CIpmLineGap",
                             "IIpmByteHandling | CIpmByteHandling", "IIpmDotToLine"})
        EXPECT_NE(list.find(name), std::string::npos) << name;
}

}  // namespace
