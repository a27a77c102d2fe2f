// Debian's scanimage against the backend of the build tree: SANE's loader finds it through
// SANE_CONFIG_DIR (a dll.conf naming kvarn) and LD_LIBRARY_PATH, so no system file is used.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/child_process.h"
#include "kit/png_file.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;

// scanimage ends with the SANE status of the failed call: 2 for SANE_STATUS_CANCELLED.
constexpr int kCancelledExitCode = 2;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "P6\n# comment\n850 1400\n255\n": the size of a binary PNM as scanimage writes it.
bool pnmSize(const std::string& path, unsigned& width, unsigned& height) {
    std::ifstream file(path, std::ios::binary);
    std::string magic, line;
    std::getline(file, magic);
    while (std::getline(file, line) && !line.empty() && line[0] == '#') {
    }
    return std::sscanf(line.c_str(), "%u %u", &width, &height) == 2;
}

class ScanimageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(KVARN_SCANIMAGE_PATH).empty())
            GTEST_SKIP() << "scanimage is not installed (Debian package sane-utils)";
        std::ofstream(m_config.file("dll.conf")) << "kvarn\n";
        std::ofstream(m_config.file("kvarn.conf")) << "simulator on\n";
    }

    std::vector<std::string> environment() const {
        std::vector<std::pair<std::string, std::string>> set = {
            {"SANE_CONFIG_DIR", m_config.str()}, {"LD_LIBRARY_PATH", KVARN_SANE_BACKEND_DIR}};
        if (!std::string(KVARN_SANITIZER_PRELOAD).empty()) {
            set.emplace_back("LD_PRELOAD", KVARN_SANITIZER_PRELOAD);
            // The front end's own allocations are not ours to judge.
            set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        }
        return environmentWith(set, {"LD_PRELOAD", "ASAN_OPTIONS"});
    }

    // `interruptAfter` above 0: SIGINT that long after the start, as Ctrl-C sends it.
    ProgramRun run(const char* program, std::vector<std::string> args,
                   std::chrono::milliseconds interruptAfter = {}) const {
        ChildProcess child(program, std::move(args), m_work.file("stdout.txt"),
                           m_work.file("stderr.txt"), environment());
        const auto started = std::chrono::steady_clock::now();
        bool interrupted = false;
        return child.finish(std::chrono::seconds(120), [&] {
            if (interruptAfter.count() > 0 && !interrupted &&
                std::chrono::steady_clock::now() > started + interruptAfter) {
                child.signal(SIGINT);
                interrupted = true;
            }
        });
    }

    ProgramRun scanimage(std::vector<std::string> args,
                         std::chrono::milliseconds interruptAfter = {}) const {
        return run(KVARN_SCANIMAGE_PATH, std::move(args), interruptAfter);
    }

    ScopedRegistry m_registry;
    TempDir m_config;
    TempDir m_work;
};

TEST_F(ScanimageTest, ListsTheSimulatorAndEachProfileWithTheirInquiryNames) {
    const ProgramRun r = scanimage({"-L"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* line : {"device `kvarn:sim' is a KVARN Duplex D600 flatbed scanner",
                             "device `kvarn:sim-duplex' is a KVARN Duplex D600",
                             "device `kvarn:sim-flatbed' is a KVARN Flatbed F1200",
                             "device `kvarn:sim-feeder' is a KVARN",
                             "device `kvarn:sim-legacy' is a", "device `kvarn:sim-linegap' is a"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
}

TEST_F(ScanimageTest, ReadSizeTestPassesInEveryMode) {
    for (const char* mode : {"Lineart", "Gray", "Color"}) {
        SCOPED_TRACE(mode);
        const ProgramRun r = scanimage({"-d", "kvarn:sim", "--mode", mode, "-T"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(has(r.err, "PASS")) << r.err;
        EXPECT_FALSE(has(r.err, "FAIL")) << r.err;
    }
}

TEST_F(ScanimageTest, GrayAndColourPagesEqualWhatKvarnScanWrites) {
    struct Case {
        const char* saneMode;
        const char* toolMode;
        bool colour;
    };
    for (const Case& c : {Case{"Gray", "gray", false}, Case{"Color", "color", true}}) {
        SCOPED_TRACE(c.saneMode);
        const std::string sanePage = m_work.file("sane.png");
        const std::string toolPage = m_work.file("tool.png");
        const ProgramRun r =
            scanimage({"-d", "kvarn:sim", "--mode", c.saneMode, "--resolution", "150", "-l", "12.7",
                       "-t", "25.4", "-x", "50.8", "-y", "25.4", "--format=png", "-o", sanePage});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const ProgramRun t =
            run(KVARN_SCAN_PATH, {"scan", "-o", toolPage, "--mode", c.toolMode, "--resolution",
                                  "150", "-l", "12.7", "-t", "25.4", "-x", "50.8", "-y", "25.4"});
        ASSERT_EQ(t.exitCode, 0) << t.err;
        const Picture sane = readPng(sanePage, c.colour);
        const Picture tool = readPng(toolPage, c.colour);
        EXPECT_EQ(sane.width, 300u);
        EXPECT_EQ(sane.height, 150u);
        EXPECT_EQ(sane.width, tool.width);
        EXPECT_EQ(sane.height, tool.height);
        EXPECT_TRUE(sane.pixels == tool.pixels);
    }
}

TEST_F(ScanimageTest, DuplexBatchOfThreeSheetsGivesSixPagesAndEndsNormally) {
    m_registry.setDword(kStubKey, "SimFeederPages", 3);
    const std::string pattern = m_work.file("page%d.pnm");
    const ProgramRun r = scanimage({"-d", "kvarn:sim", "--source", "ADF Duplex", "--mode", "Gray",
                                    "--resolution", "100", "--batch=" + pattern});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Batch terminated, 6 pages scanned")) << r.err;
    for (int page = 1; page <= 6; ++page) {
        unsigned width = 0, height = 0;
        ASSERT_TRUE(pnmSize(m_work.file("page" + std::to_string(page) + ".pnm"), width, height))
            << page;
        EXPECT_EQ(width, 850u) << page;
    }
    EXPECT_FALSE(fs::exists(m_work.file("page7.pnm")));
    // Back sides have their own layout.
    EXPECT_NE(readFile(m_work.file("page1.pnm")), readFile(m_work.file("page2.pnm")));
}

TEST_F(ScanimageTest, OutOfRangeResolutionIsAdjustedAndAnAreaOffThePlatenRefused) {
    const std::string page = m_work.file("page.pnm");
    ProgramRun r = scanimage({"-d", "kvarn:sim", "--mode", "Gray", "--resolution", "5000", "-x",
                              "25.4", "-y", "2", "-o", page});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "rounded value of resolution from 5000 to 600")) << r.err;
    unsigned width = 0, height = 0;
    ASSERT_TRUE(pnmSize(page, width, height));
    EXPECT_EQ(width, 600u);

    // Both corners are brought to the platen's right edge: nothing is left to scan.
    r = scanimage({"-d", "kvarn:sim", "-l", "300", "-x", "10", "-o", m_work.file("off.pnm")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(has(r.err, "rounded value of tl-x from 300 to 215.9")) << r.err;
    EXPECT_TRUE(has(r.err, "sane_start: Invalid argument")) << r.err;
}

TEST_F(ScanimageTest, CtrlCDuringAPageCancelsTheRead) {
    m_registry.setDword(kStubKey, "SimReadDelay", 500);
    const ProgramRun r =
        scanimage({"-d", "kvarn:sim", "--resolution", "300", "-o", m_work.file("page.pnm")},
                  std::chrono::milliseconds(2000));
    EXPECT_EQ(r.exitCode, kCancelledExitCode) << r.err;
    EXPECT_TRUE(has(r.err, "received signal 2")) << r.err;
    EXPECT_TRUE(has(r.err, "sane_read: Operation was canceled")) << r.err;
}

}  // namespace
}  // namespace kvarn::test
