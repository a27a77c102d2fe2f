// kvarn-scan run as a program while a scan runs: Ctrl-C, device failures part way through a
// page, the progress display and the read-size test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ToolRun : ProgramRun {
    Clock::duration afterSignal{};  // from the first signal sent to the end
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class KvarnScanRunTest : public ::testing::Test {
  protected:
    // Runs the tool; `whileRunning` is asked every 10 ms and answers the signals to send now.
    ToolRun run(std::vector<std::string> args,
                std::function<std::vector<int>()> whileRunning = nullptr) {
        ChildProcess tool(KVARN_SCAN_PATH, std::move(args), m_logs.file("stdout.txt"),
                          m_logs.file("stderr.txt"));
        Clock::time_point signalled{};
        const int exitCode = tool.wait(std::chrono::seconds(120), [&] {
            if (!whileRunning)
                return;
            const std::vector<int> signals = whileRunning();
            for (int signal : signals)
                tool.signal(signal);
            if (!signals.empty() && signalled == Clock::time_point{})
                signalled = Clock::now();
        });
        ToolRun r;
        if (exitCode == ChildProcess::kNoExitCode)
            return r;
        if (signalled != Clock::time_point{})
            r.afterSignal = Clock::now() - signalled;
        r.exitCode = exitCode;
        r.out = tool.out();
        r.err = tool.err();
        return r;
    }

    // Once `ready` answers true and `settle` has passed since, the signals, one every 50 ms (a
    // signal that is still pending would swallow the next).
    std::function<std::vector<int>()> onceReady(std::function<bool()> ready,
                                                std::vector<int> signals,
                                                std::chrono::milliseconds settle) {
        auto seen = std::make_shared<Clock::time_point>();
        auto sent = std::make_shared<size_t>(0);
        return [=]() -> std::vector<int> {
            if (*seen == Clock::time_point{}) {
                if (ready())
                    *seen = Clock::now();
                return {};
            }
            const auto due = settle + std::chrono::milliseconds(50) * *sent;
            if (*sent == signals.size() || Clock::now() - *seen < due)
                return {};
            return {signals[(*sent)++]};
        };
    }

    // Whether the folder holds a part file of `name` (NAME.<tag>.part, one of each run's own).
    static bool hasPartFile(const TempDir& folder, const std::string& name) {
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(name + ".", 0) == 0 && file.size() > name.size() + 5 &&
                file.compare(file.size() - 5, 5, ".part") == 0)
                return true;
        }
        return false;
    }

    std::function<bool()> partFileOf(const std::string& name) const {
        return [this, name] { return hasPartFile(m_folder, name); };
    }

    bool leftNothing(const std::string& name) const {
        return !fs::exists(m_folder.file(name)) && !hasPartFile(m_folder, name);
    }

    // The run's own folders in $TMPDIR (the registry copy, the library's work folder) are gone.
    bool runFoldersGone() const {
        for (const auto& entry : fs::directory_iterator(m_tmp.path())) {
            if (entry.path().filename().string().rfind("kvarn-", 0) == 0)
                return false;
        }
        return true;
    }

    // The opcodes the simulator received, as the tool wrote them.
    std::vector<std::string> record() const {
        std::vector<std::string> opcodes;
        std::istringstream lines(readFile(m_recordFile));
        for (std::string line; std::getline(lines, line);)
            opcodes.push_back(line);
        return opcodes;
    }

    bool releasedAfterTheLastRead() const {
        const std::vector<std::string> opcodes = record();
        bool read = false, released = false;
        for (const std::string& op : opcodes) {
            read = read || op == "49";
            released = op == "4A" ? read : op == "49" ? false : released;
        }
        return read && released;
    }

    bool hasRotate() { return has(run({"--help"}).out, "--rotate"); }

    TempDir m_folder, m_logs, m_tmp;
    ScopedRegistry m_registry;
    const std::string m_recordFile = m_logs.file("record.txt");
    ScopedEnv m_record{"KVARN_SCAN_SIM_RECORD", m_recordFile};
    ScopedEnv m_tmpdir{"TMPDIR", m_tmp.str()};
};

constexpr auto kSettle = std::chrono::milliseconds(300);

TEST_F(KvarnScanRunTest, CtrlCDuringTheReadReleasesTheScannerAndLeavesNoFile) {
    m_registry.setDword(kStubKey, "SimReadDelay", 100);
    const std::string out = m_folder.file("page.ppm");
    const ToolRun r = run({"-o", out, "--resolution", "300", "--size", "letter"},
                          onceReady(partFileOf("page.ppm"), {SIGINT}, kSettle));
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_LT(r.afterSignal, std::chrono::seconds(1));
    EXPECT_TRUE(has(r.err, "stopped: the scanner is released")) << r.err;
    EXPECT_TRUE(leftNothing("page.ppm"));
    EXPECT_TRUE(runFoldersGone());
    EXPECT_TRUE(releasedAfterTheLastRead());
}

TEST_F(KvarnScanRunTest, ASecondCtrlCEndsAtOnceAndStillRemovesTheFiles) {
    // Reads slow enough that the first Ctrl-C is still waiting for one when the second comes.
    m_registry.setDword(kStubKey, "SimReadDelay", 1000);
    const std::string out = m_folder.file("page.ppm");
    const ToolRun r = run({"-o", out, "--resolution", "300", "--size", "letter"},
                          onceReady(partFileOf("page.ppm"), {SIGINT, SIGINT}, kSettle));
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_TRUE(leftNothing("page.ppm"));
    EXPECT_TRUE(runFoldersGone());
    // Ended at once: the session did not get to write the command record.
    EXPECT_FALSE(fs::exists(m_recordFile));
}

TEST_F(KvarnScanRunTest, CtrlCDuringARotatedAcquisitionReleasesTheScanner) {
    if (!hasRotate())
        GTEST_SKIP() << "this build of kvarn-scan has no --rotate";
    m_registry.setDword(kStubKey, "SimReadDelay", 100);
    const std::string out = m_folder.file("page.ppm");
    const std::string err = m_logs.file("stderr.txt");
    const ToolRun r =
        run({"-o", out, "--resolution", "300", "--rotate", "90", "--progress"},
            onceReady([&] { return has(readFile(err), "Acquiring"); }, {SIGINT}, kSettle));
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_LT(r.afterSignal, std::chrono::seconds(1));
    EXPECT_TRUE(leftNothing("page.ppm"));
    EXPECT_TRUE(releasedAfterTheLastRead());
}

TEST_F(KvarnScanRunTest, DeviceFailuresAreReportedInWordsAndTheNextRunScans) {
    struct Case {
        const char* fault;
        const char* words;
    };
    const Case cases[] = {
        // CHECK CONDITION on the third READ, part way through the page.
        {"check,49,2,3,3B,05", "reading the page failed: STATUS_CHECKCONDITION (2)"},
        {"check,49,2,3,3B,05", "sense key 3h (MEDIUM ERROR), code 3Bh, qualifier 05h: paper jam"},
        {"check,49,1,3,80,02", "the document feeder's cover is open"},
        {"check,49,1,4,44,00", "sense key 4h (HARDWARE ERROR), code 44h"},
        {"status,40,0,18", "reserve failed: STATUS_RESERVATIONCONFLICT (24): another program"},
        {"status,42,0,08", "STATUS_BUSY (8): the scanner is busy"},
    };
    const std::string out = m_folder.file("page.pgm");
    const std::vector<std::string> args = {"-o", out, "--mode", "gray", "--size", "a5"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const ScopedEnv fault("KVARN_SCAN_SIM_FAULT", c.fault);
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(has(r.err, c.words)) << r.err;
        EXPECT_TRUE(leftNothing("page.pgm"));
        EXPECT_TRUE(releasedAfterTheLastRead() || !has(c.fault, ",49,"));
    }
    const ToolRun next = run(args);
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(KvarnScanRunTest, UsageErrorsNameTheOption) {
    const std::string out = m_folder.file("page.pnm");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-o", out, "--frobnicate"}, "unknown option --frobnicate"},
        {{"-o", out, "--progress", "--quiet"}, "--progress and --quiet do not go together"},
        {{"--info", "--quiet"}, "--progress and --quiet go with scan"},
        {{"--test", "-o", out}, "-o goes with scan"},
        {{"--test", "--source", "duplex"}, "--test reads one side"},
        // An area left of the platen's edge by less than a pixel: named, not a bare 242.
        {{"-o", out, "-l", "215.8", "-y", "5"},
         "-l 215.8 -y 5: the area (0.1 mm x 5.0 mm) is narrower than one pixel at 150 dpi"},
        {{"-o", out, "-y", "0.1"}, "-y 0.1: the area (215.9 mm x 0.1 mm) is shorter than one"},
    };
    for (const auto& [args, words] : cases) {
        SCOPED_TRACE(words);
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(has(r.err, words)) << r.err;
    }
}

TEST_F(KvarnScanRunTest, ProgressShowsPercentLinesAndSummaryQuietShowsNothing) {
    const std::string out = m_folder.file("page.ppm");
    const ToolRun shown = run({"-o", out, "--size", "a5", "--progress"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(has(shown.err, "Reading   100%  1240/1240 lines")) << shown.err;
    EXPECT_GE(count(shown.err, "Reading "), 2u);
    EXPECT_TRUE(has(shown.err, "MB/s")) << shown.err;
    EXPECT_TRUE(
        has(shown.err, "Scanned 874 x 1240 pixels, 150 x 150 dpi, to " + out + " (color, 3.3 MB, "))
        << shown.err;

    const ToolRun quiet = run({"-o", out, "--size", "a5", "--quiet"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(KvarnScanRunTest, ProgressShowsTheAcquisitionOfARotatedScan) {
    if (!hasRotate())
        GTEST_SKIP() << "this build of kvarn-scan has no --rotate";
    m_registry.setDword(kStubKey, "SimReadDelay", 20);
    const ToolRun r =
        run({"-o", m_folder.file("page.ppm"), "--size", "a5", "--rotate", "90", "--progress"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Acquiring ")) << r.err;
    EXPECT_LT(r.err.find("Acquiring "), r.err.find("Reading "));
    EXPECT_TRUE(has(r.err, "Reading   100%")) << r.err;
}

TEST_F(KvarnScanRunTest, ReadSizeTestPassesOnEveryProfile) {
    const ToolRun list = run({"--list-profiles"});
    ASSERT_EQ(list.exitCode, 0);
    std::vector<std::string> profiles;
    std::istringstream lines(list.out);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line))
        profiles.push_back(line.substr(0, line.find(' ')));
    ASSERT_GE(profiles.size(), 5u);
    for (const std::string& profile : profiles) {
        for (const char* mode : {"color", "lineart"}) {
            SCOPED_TRACE(profile + " " + mode);
            const ToolRun r =
                run({"--test", "--profile", profile, "--mode", mode, "-x", "60", "-y", "40"});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(count(r.out, "  same\n"), 7u) << r.out;
            EXPECT_TRUE(has(r.out, "refused with STATUS_INVALIDPARAM (242)")) << r.out;
            EXPECT_TRUE(has(r.out, "Verdict: passed")) << r.out;
        }
    }
}

TEST_F(KvarnScanRunTest, ReadSizeTestReadsTheAreaAsked) {
    struct Case {
        std::vector<std::string> area;
        const char* page;
    };
    const Case cases[] = {
        {{"--profile", "linegap", "-x", "60", "-y", "40"}, "Reading one 354 x 236 page"},
        {{"-l", "10", "-t", "150", "-x", "20", "-y", "20"}, "Reading one 118 x 118 page"},
        {{"--inches", "-x", "1", "-y", "0.5", "--resolution", "200"}, "Reading one 200 x 100"},
        {{"--size", "a5", "--mode", "gray"}, "Reading one 874 x 1240 page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::vector<std::string> args = {"--test"};
        args.insert(args.end(), c.area.begin(), c.area.end());
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.page)) << r.out;
    }
}

TEST_F(KvarnScanRunTest, ScanimageSpellingsAndEqualsSignsAskForTheSameScan) {
    // Each pair: a scanimage user's spelling and the tool's own; the files must be the same.
    struct Case {
        std::vector<std::string> given, own;
    };
    const Case cases[] = {
        {{"--mode=Gray", "--resolution=100"}, {"--mode", "gray", "--resolution", "100"}},
        {{"--mode", "Lineart", "--threshold=90"}, {"--mode", "lineart", "--threshold", "90"}},
        {{"--mode", "COLOR", "--size=A5"}, {"--mode", "color", "--size", "a5"}},
        {{"--source", "Flatbed", "--gamma=1.5"}, {"--source", "flatbed", "--gamma", "1.5"}},
        {{"--profile=feeder", "--source", "ADF Front"},
         {"--profile", "feeder", "--source", "feeder"}},
        {{"--source=ADF Duplex"}, {"--source", "duplex"}},
        {{"--source", "adf duplex", "--output=" + m_folder.file("x-%d.pnm")},
         {"--source", "duplex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.front() + " ... " + c.given.back());
        std::vector<std::string> files[2];
        for (int k = 0; k < 2; ++k) {
            const std::string stem = k == 0 ? "given" : "own";
            std::vector<std::string> args = {"-x", "30", "-y", "20"};
            const auto& extra = k == 0 ? c.given : c.own;
            args.insert(args.end(), extra.begin(), extra.end());
            const bool named = extra.back().rfind("--output=", 0) == 0;
            if (!named) {
                args.push_back("-o");
                args.push_back(m_folder.file(stem + "-%d.pnm"));
            }
            const ToolRun r = run(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            for (const char* page : {"1", "2"}) {
                const std::string file = m_folder.file((named ? "x" : stem) + "-" + page + ".pnm");
                files[k].push_back(readFile(file));
                fs::remove(file);
            }
        }
        EXPECT_FALSE(files[0][0].empty());
        EXPECT_TRUE(files[0] == files[1]);
    }
}

TEST_F(KvarnScanRunTest, EveryNumberIsDecimalAndEveryFlagTakesNoValue) {
    const std::string out = m_folder.file("page.pnm");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-x", "0x10"}, "-x 0x10: expected a length from 0 to 10000 mm"},
        {{"-l", "1e1"}, "-l 1e1: expected a length"},
        {{"-y", "inf"}, "-y inf: expected a length"},
        {{"-t", "nan"}, "-t nan: expected a length"},
        {{"-x", " 5"}, "-x  5: expected a length"},
        {{"-x", "+5"}, "-x +5: expected a length"},
        {{"--resolution", "1e2"}, "--resolution 1e2: expected DPI"},
        {{"--resolution", "0x64"}, "--resolution 0x64: expected DPI"},
        {{"--resolution", "150,+150"}, "--resolution 150,+150: expected DPI"},
        {{"--width", "0x20"}, "--width 0x20: expected pixels"},
        {{"--pages", "+2"}, "--pages +2: expected a page count"},
        {{"--mode", "lineart", "--threshold", "0x10"}, "--threshold 0x10: expected 0 to 255"},
        {{"--gamma", "1e0"}, "--gamma 1e0: expected a gamma"},
        {{"--gamma=0x1"}, "--gamma 0x1: expected a gamma"},
        {{"--draft=1"}, "--draft takes no value"},
        {{"--inches=yes"}, "--inches takes no value"},
    };
    for (const auto& [extra, words] : cases) {
        SCOPED_TRACE(words);
        std::vector<std::string> args = {"-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(has(r.err, words)) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    const ToolRun r = run({"--wait-button", "--press-after", "0x10"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(has(r.err, "--press-after takes milliseconds")) << r.err;
}

}  // namespace
}  // namespace kvarn::test
