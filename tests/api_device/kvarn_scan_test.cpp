// kvarn-scan as a person runs it: its output and exit status, on the built-in simulator.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

// Starts the real tool as a child process, with its stdout and stderr going to files in a
// temporary folder, and judges it by exit code and text. A test builds the arguments, sometimes
// after preparing registry values or a file, calls run and checks the ProgramRun it returns.
// Argument mistakes are expected to exit with 2, failed operations with 1 and an interrupted wait
// with 130.
class KvarnScanTest : public ::testing::Test {
  protected:
    // Runs the tool; with `interrupt` it gets SIGINT once it says it is waiting.
    ProgramRun run(std::vector<std::string> args, bool interrupt = false) {
        ChildProcess tool(KVARN_SCAN_PATH, std::move(args), folder.file("out.txt"),
                          folder.file("err.txt"));
        bool interrupted = false;
        // The callback watches stderr while the tool runs and sends the signal once, guarded by
        // the flag. A SIGINT sent before the waiting message could arrive before the tool is
        // prepared for it and end it by the default action.
        return tool.finish(std::chrono::seconds(30), [&] {
            if (interrupt && !interrupted && has(tool.err(), "Waiting for a device event")) {
                tool.signal(SIGINT);
                interrupted = true;
            }
        });
    }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    ScopedRegistry registry;  // the tool's registry in use: empty unless a test sets values
    TempDir folder;
};

TEST_F(KvarnScanTest, InfoOnTheProfiles) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // A newline at the end of an expected line pins the whole value. The duplex margins have none,
    // so whatever follows "bottom 0" is left open.
    const Case cases[] = {
        {{"--info"},
         {"Scanner: the built-in simulator (profile duplex)",
          "  Product                Duplex D600\n", "  Both sides (duplex)    yes\n",
          "  Platen void margins    top 300, bottom 0"}},
        {{"--info", "--profile", "flatbed"},
         {"  Product                Flatbed F1200\n", "  Document feeder        none\n"}},
        {{"--info", "--profile", "legacy"},
         {"  Platen void margins    top 10, bottom 20, left 30, right 40\n",
          "  Feeder void margins    top 10, bottom 20, left 30, right 40\n",
          "  JPEG colour levels     H M L LL\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    }
}

TEST_F(KvarnScanTest, ProfileFromTheStubKey) {
    registry.setString(kStubKey, "SimProfile", "feeder");
    // With no pages loaded, the feeder has to be listed as not ready below.
    registry.setDword(kStubKey, "SimFeederPages", 0);
    const ProgramRun r = run({"--info"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "(profile feeder)"));
    EXPECT_TRUE(has(r.out, "  Document feeder        kind 1, not ready, mode 0, paper hold\n"))
        << r.out;
    // The user's registry file is read, not changed.
    EXPECT_TRUE(registry.get(kDebugKey, "bUseDFil").empty());
}

TEST_F(KvarnScanTest, FailuresSayWhatHappened) {
    const std::string plainFile = folder.file("not-a-scanner");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(plainFile) << "plain file\n";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // A missing path fails at opening, while a plain file opens and fails only when the scanner is
    // first addressed, with 241. The last four rows are argument mistakes and exit with 2.
    const Case cases[] = {
        {{"--info", "--profile", "nosuch"}, 1, "unknown profile \"nosuch\""},
        {{"--info", "--device", folder.file("missing")}, 1, "cannot open device "},
        {{"--info", "--device", plainFile},
         1,
         "device search failed: STATUS_IOERROR (241): the scanner could not be reached"},
        {{"--wait-button", "--device", plainFile}, 1, "waiting for a device event failed"},
        {{"--info", "--wait-button"}, 2, "give one of"},
        {{"--press-after", "10", "--info"}, 2, "--press-after goes with --wait-button"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{}, 2, "nothing to do"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
}

TEST_F(KvarnScanTest, WaitButtonPrintsTheEvent) {
    ProgramRun r = run({"--wait-button", "--press-after", "50"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The whole of stdout is compared, so an extra line would fail the test.
    EXPECT_EQ(r.out, "Event (4 bytes): 04 00 00 01\n");
    // The older generation's event comes with its fourth byte one up.
    r = run({"--wait-button", "--profile", "legacy", "--press-after", "50"});
    EXPECT_EQ(r.out, "Event (4 bytes): 04 00 00 02\n");
}

TEST_F(KvarnScanTest, CtrlCEndsTheWait) {
    const ProgramRun r = run({"--wait-button"}, true);
    // 130 is 128 + 2, the usual shell code for a program ended by SIGINT. The notice goes to
    // stderr and stdout stays empty, so a script reading events from stdout sees none.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_TRUE(has(r.err, "Wait ended: no event.")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(KvarnScanTest, HelpAndProfiles) {
    ProgramRun r = run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option :
         {"--list-profiles", "--info", "--wait-button", "--profile", "--device", "--mirovel",
          "--press-after", "SimProfile", "SimFeederPages", "Exit status"})
        EXPECT_TRUE(has(r.out, option)) << option;
    r = run({"--list-profiles"});
    EXPECT_EQ(r.exitCode, 0);
    // The newline before and the space after require the name in full at the start of a line; the
    // word feeder inside a description would not count.
    for (const char* profile : {"\nduplex ", "\nflatbed ", "\nfeeder ", "\nlegacy ", "\nlinegap "})
        EXPECT_TRUE(has(r.out, profile)) << profile;
}

}  // namespace
}  // namespace kvarn::test
