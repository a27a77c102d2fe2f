// The kvarn-ipm tool, run as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ipm/jpeg_stream.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "kit/test_env.h"

namespace {

using kvarn::test::Image;
using kvarn::test::PixelFormat;

// `environment`: assignments for the tool's run, such as "TMPDIR=/x ".
int runTool(const std::string& arguments, const std::string& environment = "") {
    const std::string command = environment + "\"" + KVARN_IPM_TOOL + "\" " + arguments;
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

std::string pnm(const char* magic, DWORD width, DWORD height, const std::vector<BYTE>& pixels) {
    return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) +
           "\n255\n" + std::string(pixels.begin(), pixels.end());
}

TEST(ToolTest, JpegInputIsDecodedByTheLibrary) {
    kvarn::test::TempDir folder;
    std::mt19937 rng(21);
    for (PixelFormat format : {PixelFormat::kGray, PixelFormat::kColor}) {
        const Image image = kvarn::test::smoothImage(rng, format, 45, 31);
        const std::vector<BYTE> stream = kvarn::test::encodeJpeg(image, format);
        kvarn::test::writeFile(folder.file("scan.JPG"), stream);
        const bool colour = format == PixelFormat::kColor;
        const std::string out = folder.file(colour ? "out.ppm" : "out.pgm");
        ASSERT_EQ(runTool(quote(folder.file("scan.JPG")) + " " + quote(out) + " --lines 7"), 0);
        EXPECT_EQ(kvarn::test::readFile(out),
                  pnm(colour ? "P6" : "P5", 45, 31, kvarn::test::decodeJpeg(stream).bytes));
    }
    kvarn::test::writeFile(folder.file("bad.jpeg"), std::vector<BYTE>(100, 0x42));
    EXPECT_EQ(runTool(quote(folder.file("bad.jpeg")) + " " + quote(folder.file("o.pgm"))), 1 << 8);
}

// Any image turned on the command line: the lines before the rotation are stored in a file of the
// tool's own (in the temporary folder, removed afterwards) that the rotation source reads.
TEST(ToolTest, RotationTurnsWhatComesBeforeIt) {
    kvarn::test::TempDir folder;
    const std::string tmp = "TMPDIR=" + quote(folder.file("tmp")) + " ";
    const auto run = [&](const std::string& arguments) { return runTool(arguments, tmp); };
    std::filesystem::create_directory(folder.file("tmp"));
    kvarn::test::writeFile(folder.file("in.pgm"), {'P', '5', '\n', '3', ' ', '2', '\n', '2', '5',
                                                   '5', '\n', 'a', 'b', 'c', 'd', 'e', 'f'});
    const struct {
        const char* angle;
        std::string expected;
    } cases[] = {
        {"90", pnm("P5", 2, 3, {'d', 'a', 'e', 'b', 'f', 'c'})},
        {"180", pnm("P5", 3, 2, {'f', 'e', 'd', 'c', 'b', 'a'})},
        {"270", pnm("P5", 2, 3, {'c', 'f', 'b', 'e', 'a', 'd'})},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(quote(folder.file("in.pgm")) + " " + quote(folder.file("out.pgm")) +
                      " IIpmImageSourceRotate:" + c.angle),
                  0);
        EXPECT_EQ(kvarn::test::readFile(folder.file("out.pgm")), c.expected) << c.angle;
    }
    // Twice, after a filter: inverted and turned by 180 degrees.
    ASSERT_EQ(run(quote(folder.file("in.pgm")) + " " + quote(folder.file("out.pgm")) +
                  " IIpmImageSourceRotate:90 IIpmTableLookupG:invert IIpmImageSourceRotate:90"),
              0);
    std::vector<BYTE> inverted = {'f', 'e', 'd', 'c', 'b', 'a'};
    for (BYTE& b : inverted)
        b = static_cast<BYTE>(255 - b);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.pgm")), pnm("P5", 3, 2, inverted));
    EXPECT_TRUE(std::filesystem::is_empty(folder.file("tmp")));
    // As a first stage it reads a stored image: MODE,WIDTH,HEIGHT,BOUNDARY,HEADER,ANGLE,FILE.
    kvarn::test::writeFile(folder.file("scan.raw"), {9, 9, 'a', 'b', 'c', 0, 'd', 'e', 'f', 0});
    ASSERT_EQ(runTool("IIpmImageSourceRotate:2,3,2,4,2,270," + folder.file("scan.raw") + " " +
                      quote(folder.file("out.pgm"))),
              0);
    EXPECT_EQ(kvarn::test::readFile(folder.file("out.pgm")), cases[2].expected);
    // A wrong angle is a usage error.
    EXPECT_EQ(run(quote(folder.file("in.pgm")) + " " + quote(folder.file("out.pgm")) +
                  " IIpmImageSourceRotate:45"),
              2 << 8);
}

}  // namespace
