// The kvarn-ipm tool, run as a user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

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

struct Outcome {
    int status = -1;    // the exit status; -1 when the tool did not exit (a signal)
    std::string error;  // what it wrote to stderr
};

// Runs the tool under /bin/sh after `prefix` (shell commands such as ulimit), stderr kept.
Outcome runToolFor(const std::string& arguments, const std::string& prefix = "") {
    kvarn::test::TempDir folder;
    const std::string command =
        prefix + "\"" + KVARN_IPM_TOOL + "\" " + arguments + " 2>" + quote(folder.file("stderr"));
    const int raw = std::system(command.c_str());
    Outcome outcome;
    if (raw != -1 && WIFEXITED(raw))
        outcome.status = WEXITSTATUS(raw);
    outcome.error = kvarn::test::readFile(folder.file("stderr"));
    return outcome;
}

// A refusal: the exit status, one line on stderr that holds `message`, no sanitizer report.
void expectRefused(const Outcome& outcome, int status, const std::string& message,
                   const std::string& what) {
    EXPECT_EQ(outcome.status, status) << what << "\n" << outcome.error;
    EXPECT_NE(outcome.error.find(message), std::string::npos)
        << what << ": no \"" << message << "\" in\n"
        << outcome.error;
    EXPECT_EQ(outcome.error.find("Sanitizer"), std::string::npos) << what;
    EXPECT_EQ(outcome.error.find("runtime error"), std::string::npos) << what;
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

// A chain that fails to start, or a bad name after a good filter, ends with every stage deleted
// from the last: no stage calls a deleted source.
TEST(ToolTest, AFailingChainIsTornDownFromItsLastStage) {
    kvarn::test::TempDir folder;
    kvarn::test::writeFile(folder.file("bad.bmp"), std::vector<BYTE>(80, 'x'));
    const std::string out = quote(folder.file("out.ppm"));
    expectRefused(runToolFor(quote(folder.file("bad.bmp")) + " " + out + " IIpmTableLookupC"), 1,
                  "initialize: 0x80004005 E_FAIL", "a BMP that is not one");
    expectRefused(runToolFor(quote(folder.file("nosuch.bmp")) + " " + out + " IIpmTableLookupC"), 1,
                  "cannot read " + folder.file("nosuch.bmp"), "a missing BMP");
    expectRefused(runToolFor("fill:4,4,1,80 " + out + " IIpmTableLookupG Bogus"), 2,
                  "Bogus: not a filter this tool can set up", "a bad name after a good filter");
    EXPECT_FALSE(std::filesystem::exists(folder.file("out.ppm")));
}

// Declared sizes are believed only as far as the file and the tool's limit go.
TEST(ToolTest, HugeDeclaredSizesAreRefused) {
    kvarn::test::TempDir folder;
    const std::string header = "P6 16777216 16777216 255\n";
    kvarn::test::writeFile(folder.file("huge.ppm"),
                           std::vector<BYTE>(header.begin(), header.end()));
    // A sparse 100000 x 100000 BMP: every row is there, as zeros.
    std::mt19937 rng(1);
    std::vector<BYTE> bmp =
        kvarn::test::bmpFile(kvarn::test::randomImage(rng, PixelFormat::kColor, 1, 1, 3));
    const uint32_t side = 100000;
    kvarn::test::putLe32(bmp, 18, side);
    kvarn::test::putLe32(bmp, 22, side);
    bmp.resize(54);
    kvarn::test::writeFile(folder.file("sparse.bmp"), bmp);
    std::filesystem::resize_file(folder.file("sparse.bmp"), 54 + uint64_t{3} * side * side);
    const std::string out = quote(folder.file("out.ppm"));
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {quote(folder.file("huge.ppm")), "the header declares 16777216 x 16777216 pixels"},
        {"fill:100000,100000,3,00", "100000 x 100000 colour pixels need 30000000000 bytes"},
        {quote(folder.file("sparse.bmp")), "100000 x 100000 colour pixels need 30000000000"},
    };
    for (const auto& c : cases)
        expectRefused(runToolFor(c.input + " " + out + " IIpmNullImageFilter"), 1, c.message,
                      c.input);
}

// A table file is a regular file of a table's size.
TEST(ToolTest, TableFilesThatAreNotTablesAreRefused) {
    kvarn::test::TempDir folder;
    kvarn::test::writeFile(folder.file("short.tbl"), std::vector<BYTE>(100, 1));
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {folder.str(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {folder.file("nonexistent"), "No such file or directory"},
        {folder.file("short.tbl"), "holds 100 bytes, a table 256 bytes"},
    };
    for (const auto& c : cases) {
        expectRefused(runToolFor("fill:4,4,1,80 " + quote(folder.file("out.pgm")) +
                                 " IIpmTableLookupG:table=" + quote(c.file)),
                      1, "cannot read " + c.file + ": " + c.reason, c.file);
    }
}

TEST(ToolTest, AFailedWriteIsAFailureAndLeavesNoPartialFile) {
    kvarn::test::TempDir folder;
    std::filesystem::create_symlink("/dev/full", folder.file("full.pgm"));
    expectRefused(runToolFor("fill:4,4,1,80 " + quote(folder.file("full.pgm"))), 1,
                  "cannot write " + folder.file("full.pgm") + ": No space left on device",
                  "/dev/full");
    // A file that may not grow past one block: the write stops inside the pixels.
    const std::string big = folder.file("big.pgm");
    expectRefused(runToolFor("fill:64,64,1,80 " + quote(big), "ulimit -f 1; trap '' XFSZ; "), 1,
                  "cannot write " + big + ": File too large", "a size limit");
    EXPECT_FALSE(std::filesystem::exists(big));
}

// A number that is not one, or out of its range, is a usage error naming its field.
TEST(ToolTest, BadNumbersAreUsageErrorsNamingTheField) {
    kvarn::test::TempDir folder;
    const std::string out = " " + quote(folder.file("out.pgm"));
    const struct {
        std::string arguments;
        std::string field;
    } cases[] = {
        {"fill:4294967297,1,1,00" + out, "W must be a whole number from 1 to 4294967295"},
        {"fill:0,1,1,00" + out, "W must be"},
        {"fill:1,-1,1,00" + out, "H must be"},
        {"fill:1,1,2,00" + out, "BPP must be 1 (gray) or 3 (colour)"},
        {"fill:2,2,1,-1" + out, "HEX must be pairs of hexadecimal digits, not \"-1\""},
        {"fill:2,2,1,0x" + out, "HEX must be"},
        {"fill:2,2,1" + out, "takes 4 arguments, not 3"},
        {"--lines 5abc fill:2,2,1,00" + out, "--lines must be a whole number from 1 to 100000"},
        {"--lines 0 fill:2,2,1,00" + out, "--lines must be"},
        {"fill:2,2,1,00" + out + " IIpmGrayToBitonal:12x", "THRESHOLD must be"},
        {"fill:2,2,1,00" + out + " IIpmTableLookupG:gamma=-1", "gamma must be a number above 0"},
        {"fill:2,2,1,00" + out + " IIpmBitonalReverse", "does not take gray lines"},
        {"fill:2,2,3,000000" + out + " IIpmTableLookupG",
         "IIpmTableLookupG: does not take colour lines"},
        {"fill:2,2,3,000000" + out + " IIpmDotToLine IIpmTableLookupC",
         "IIpmTableLookupC: does not take plane-by-plane colour lines"},
        {"fill:2,2,1,00" + out + " IIpmGrayToBitonal IIpmTableLookupG",
         "IIpmTableLookupG: does not take bitonal lines"},
        {"fill:2,2,1,00" + out + " IIpmByteHandling", "IIpmByteHandling: takes 1 to 3 arguments"},
        {"fill:2,2,1,00" + out + " IIpmAverageGray:1,1,0",
         "IIpmAverageGray: ROWBYTES must be a whole number from 1 to 4294967295, not \"0\""},
    };
    for (const auto& c : cases)
        expectRefused(runToolFor(c.arguments), 2, c.field, c.arguments);
    EXPECT_FALSE(std::filesystem::exists(folder.file("out.pgm")));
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
