// Debian's scanimage against the backend of the build tree: SANE's loader finds it through
// SANE_CONFIG_DIR (a dll.conf naming kvarn) and LD_LIBRARY_PATH, so no system file is used.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
        if (!m_debugLevel.empty())
            set.emplace_back("SANE_DEBUG_KVARN", m_debugLevel);
        return environmentWith(set, {"LD_PRELOAD", "ASAN_OPTIONS", "SANE_DEBUG_KVARN"});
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
    std::string m_debugLevel;  // SANE_DEBUG_KVARN of the front end; empty: unset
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

// SANE_DEBUG_KVARN: from 1 the backend says on stderr what it could not use (a kvarn.conf line it
// does not understand, a listed device that does not answer), from 3 also the device paths it
// leaves out as missing; unset, it says nothing. Blank lines, spaces and tabs only, are no
// complaint.
TEST_F(ScanimageTest, DebugOutputSaysWhatTheBackendCouldNotUse) {
    const std::string conf = m_config.file("kvarn.conf");
    const std::string missing = m_work.file("no-such-scanner");
    const std::string notAScanner = m_work.file("not-a-scanner");
    std::ofstream(notAScanner) << "";
    std::ofstream(conf) << "simulator on\n \t \nlamp on\n"
                        << missing << "\n"
                        << notAScanner << "\n";
    struct Case {
        const char* level;
        bool complaints, missingNamed;
    };
    for (const Case& c : {Case{"", false, false}, Case{"1", true, false}, Case{"3", true, true}}) {
        SCOPED_TRACE(c.level);
        m_debugLevel = c.level;
        const ProgramRun r = scanimage({"-L"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(has(r.out, "device `kvarn:sim' is a KVARN")) << r.out;
        EXPECT_TRUE(has(r.out, "device `kvarn:" + notAScanner + "' is a Kvarn")) << r.out;
        EXPECT_FALSE(has(r.out, missing)) << r.out;
        EXPECT_EQ(has(r.err, "[kvarn] " + conf + ": line not understood: lamp on\n"), c.complaints)
            << r.err;
        size_t complaints = 0;
        for (size_t at = r.err.find("line not understood"); at != std::string::npos;
             at = r.err.find("line not understood", at + 1))
            ++complaints;
        EXPECT_EQ(complaints, c.complaints ? 1u : 0u) << r.err;
        EXPECT_EQ(has(r.err, "[kvarn] " + notAScanner + " does not answer"), c.complaints) << r.err;
        EXPECT_EQ(has(r.err, "[kvarn] " + missing + ": no such device"), c.missingNamed) << r.err;
        if (!c.complaints) {
            EXPECT_FALSE(has(r.err, "[kvarn]")) << r.err;
        }
    }
}

// What scanimage reports of a device that is not there and of an empty feeder, and that the next
// scan goes on as usual.
TEST_F(ScanimageTest, MissingDevicesAndAnEmptyFeederAreReportedAndTheNextScanWorks) {
    struct Case {
        const char* device;
        const char* source;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"kvarn:sim-nosuch", "Flatbed", 1,
         "open of device kvarn:sim-nosuch failed: Invalid argument"},
        {"kvarn:/nonexistent/scanner", "Flatbed", 1,
         "open of device kvarn:/nonexistent/scanner failed: Invalid argument"},
        {"kvarn:sim", "ADF Front", 7, "sane_start: Document feeder out of documents"},
    };
    m_registry.setDword(kStubKey, "SimFeederPages", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const ProgramRun r =
            scanimage({"-d", c.device, "--source", c.source, "-o", m_work.file("page.pnm")});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
    const ProgramRun r = scanimage({"-d", "kvarn:sim", "--mode", "Gray", "--resolution", "100",
                                    "-o", m_work.file("page.pnm")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    unsigned width = 0, height = 0;
    ASSERT_TRUE(pnmSize(m_work.file("page.pnm"), width, height));
    EXPECT_EQ(width, 850u);  // 8.5 in at 100 dpi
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

// A binary PNM as scanimage and scanadf write it: the size and the pixels.
Picture readPnm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    file >> magic;
    Picture p;
    unsigned maxValue = 0;
    for (unsigned* field : {&p.width, &p.height, &maxValue}) {
        while (file >> std::ws && file.peek() == '#')
            file.ignore(1 << 20, '\n');
        file >> *field;
    }
    file.get();
    const size_t channels = magic == "P6" ? 3 : 1;
    p.pixels.resize(size_t{p.width} * p.height * channels);
    file.read(reinterpret_cast<char*>(p.pixels.data()),
              static_cast<std::streamsize>(p.pixels.size()));
    if (!file)
        return {};
    return p;
}

TEST_F(ScanimageTest, PreviewYesScansAtThePreviewResolution) {
    const std::string page = m_work.file("preview.pnm");
    const ProgramRun r = scanimage({"-d", "kvarn:sim-flatbed", "--mode", "Gray", "--preview=yes",
                                    "--resolution", "300", "-o", page});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    unsigned width = 0, height = 0;
    ASSERT_TRUE(pnmSize(page, width, height));
    EXPECT_EQ(width, 637u);  // 8.5 in at 75 dpi, not at 300
}

// scanadf's exit ran the backend's exit twice over freed state (a double free, exit status 134).
TEST_F(ScanimageTest, ScanadfListsAndScansADuplexBatchAndExitsNormally) {
    if (std::string(KVARN_SCANADF_PATH).empty())
        GTEST_SKIP() << "scanadf is not installed (Debian package sane)";
    ProgramRun r = run(KVARN_SCANADF_PATH, {"-L"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "kvarn:sim")) << r.out;
    m_registry.setDword(kStubKey, "SimFeederPages", 2);
    r = run(KVARN_SCANADF_PATH, {"-d", "kvarn:sim", "--source", "ADF Duplex", "--mode", "Gray",
                                 "--resolution", "100", "-o", m_work.file("adf-%d.pnm")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "4 pages")) << r.err;
    for (int pageNumber = 1; pageNumber <= 4; ++pageNumber) {
        const Picture p = readPnm(m_work.file("adf-" + std::to_string(pageNumber) + ".pnm"));
        EXPECT_EQ(p.width, 850u) << pageNumber;
    }
    EXPECT_FALSE(fs::exists(m_work.file("adf-5.pnm")));
}

// Three duplex batches at once with one TMPDIR: each its own pages, all equal, nothing left.
TEST_F(ScanimageTest, ConcurrentDuplexBatchesShareNoWorkFile) {
    m_registry.setDword(kStubKey, "SimFeederPages", 2);
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> set = {
        {"SANE_CONFIG_DIR", m_config.str()},
        {"LD_LIBRARY_PATH", KVARN_SANE_BACKEND_DIR},
        {"TMPDIR", tmp.str()}};
    if (!std::string(KVARN_SANITIZER_PRELOAD).empty()) {
        set.emplace_back("LD_PRELOAD", KVARN_SANITIZER_PRELOAD);
        set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }
    std::vector<ChildProcess> runs;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        runs.emplace_back(KVARN_SCANIMAGE_PATH,
                          std::vector<std::string>{"-d", "kvarn:sim", "--source", "ADF Duplex",
                                                   "--mode", "Gray", "--resolution", "150",
                                                   "--batch=" + m_work.file("run" + n + "-%d.pnm")},
                          m_work.file("out" + n), m_work.file("err" + n),
                          environmentWith(set, {"LD_PRELOAD", "ASAN_OPTIONS"}));
    }
    for (ChildProcess& child : runs) {
        const ProgramRun r = child.finish(std::chrono::seconds(120));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(has(r.err, "Batch terminated, 4 pages scanned")) << r.err;
    }
    for (int pageNumber = 1; pageNumber <= 4; ++pageNumber) {
        const std::string suffix = "-" + std::to_string(pageNumber) + ".pnm";
        const Picture first = readPnm(m_work.file("run0" + suffix));
        ASSERT_EQ(first.width, 1275u) << pageNumber;
        for (int i = 1; i < 3; ++i)
            EXPECT_TRUE(readPnm(m_work.file("run" + std::to_string(i) + suffix)).pixels ==
                        first.pixels)
                << "run " << i << " page " << pageNumber;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Pixels of `a` equal to those of `b`, or of `b` turned by 180 degrees.
size_t samePixels(const Picture& a, const Picture& b, bool turned) {
    size_t same = 0;
    const size_t n = std::min(a.pixels.size(), b.pixels.size());
    for (size_t i = 0; i < n; ++i)
        same += a.pixels[i] == b.pixels[turned ? n - 1 - i : i];
    return same;
}

// The flatbed of a duplex scanner: every page of a batch the same way up (each page carries its
// own number, so pages are alike, not equal).
TEST_F(ScanimageTest, FlatbedBatchOnADuplexScannerKeepsEveryPageUpright) {
    const ProgramRun r =
        scanimage({"-d", "kvarn:sim", "--source", "Flatbed", "--mode", "Gray", "--resolution", "50",
                   "--batch=" + m_work.file("bed-%d.pnm"), "--batch-count=3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Picture first = readPnm(m_work.file("bed-1.pnm"));
    ASSERT_GT(first.width, 0u);
    for (int pageNumber = 2; pageNumber <= 3; ++pageNumber) {
        const Picture page = readPnm(m_work.file("bed-" + std::to_string(pageNumber) + ".pnm"));
        ASSERT_EQ(page.pixels.size(), first.pixels.size()) << pageNumber;
        EXPECT_GT(samePixels(page, first, false), first.pixels.size() * 9 / 10) << pageNumber;
    }
}

// python3-sane (Debian's /usr/bin/python3): open, options, mode, resolution and area, a snap and
// a duplex multi-scan, the pixels those of kvarn-scan; the scan button read as a sensor.
TEST_F(ScanimageTest, PythonSaneSnapsAndMultiScansWhatKvarnScanScans) {
    if (std::string(KVARN_PYTHON3_PATH).empty() ||
        run(KVARN_PYTHON3_PATH, {"-c", "import sane, PIL"}).exitCode != 0)
        GTEST_SKIP() << "python3-sane is not installed (Debian packages python3-sane, python3-pil)";
    m_registry.setDword(kStubKey, "SimFeederPages", 2);
    // Two runs: the simulator numbers the pages of a run.
    ProgramRun r = run(KVARN_PYTHON3_PATH, {KVARN_SANE_CLIENT_SCRIPT, "snap", m_work.str()});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    r = run(KVARN_PYTHON3_PATH, {KVARN_SANE_CLIENT_SCRIPT, "multi", m_work.str()});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_TRUE(has(r.out, "pages: 4")) << r.out;

    const ProgramRun t = run(
        KVARN_SCAN_PATH, {"scan", "-o", m_work.file("tool.png"), "--mode", "gray", "--resolution",
                          "150", "-l", "12.7", "-t", "25.4", "-x", "50.8", "-y", "25.4"});
    ASSERT_EQ(t.exitCode, 0) << t.err;
    const Picture snap = readPng(m_work.file("snap.png"), false);
    EXPECT_EQ(snap.width, 300u);
    EXPECT_TRUE(snap.pixels == readPng(m_work.file("tool.png"), false).pixels);

    // The multi-scan keeps the snap's area.
    const ProgramRun d =
        run(KVARN_SCAN_PATH, {"scan", "-o", m_work.file("tool-%d.png"), "--mode", "gray",
                              "--resolution", "100", "--source", "duplex", "--batch", "-l", "12.7",
                              "-t", "25.4", "-x", "50.8", "-y", "25.4"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    for (int pageNumber = 1; pageNumber <= 4; ++pageNumber) {
        const std::string n = std::to_string(pageNumber);
        const Picture sane = readPng(m_work.file("multi-" + n + ".png"), false);
        EXPECT_EQ(sane.width, 200u) << n;
        EXPECT_TRUE(sane.pixels == readPng(m_work.file("tool-" + n + ".png"), false).pixels) << n;
    }
}

}  // namespace
}  // namespace kvarn::test
