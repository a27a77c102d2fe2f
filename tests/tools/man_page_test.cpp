// The manual pages as man shows them: each renders without a warning, and names every option
// its program's --help prints (for the SANE backend: every option scanimage lists for it).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

struct Page {
    const char* file;               // the page as installed (compressed)
    std::vector<std::string> help;  // the program and arguments that list its options
    std::vector<std::pair<std::string, std::string>> environment;
};

// "--mode", "-l": the options a help text names, each once.
std::set<std::string> optionsIn(const std::string& text) {
    std::set<std::string> options;
    static const std::regex kOption(R"((^|[\s\[|(/])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption);
         it != std::sregex_iterator(); ++it)
        options.insert((*it)[2].str());
    return options;
}

class ManPageTest : public ::testing::Test {
  protected:
    ProgramRun runProgram(const std::vector<std::string>& command,
                          const std::vector<std::pair<std::string, std::string>>& set) {
        ChildProcess child(command[0], {command.begin() + 1, command.end()}, m_logs.file("out.txt"),
                           m_logs.file("err.txt"), environmentWith(set));
        return child.finish(std::chrono::seconds(60));
    }

    TempDir m_logs;
};

TEST_F(ManPageTest, EveryPageRendersAndNamesEveryOptionOfItsProgram) {
    TempDir sane;
    std::ofstream(sane.file("dll.conf")) << "kvarn\n";
    std::vector<Page> pages = {
        {KVARN_MAN_SCAN, {KVARN_SCAN_PATH, "--help"}, {}},
        {KVARN_MAN_IPM, {KVARN_IPM_PATH, "--help"}, {}},
    };
#ifdef KVARN_MAN_ESCL
    pages.push_back({KVARN_MAN_ESCL, {KVARN_ESCL_PATH, "--help"}, {}});
#endif
#ifdef KVARN_MAN_SANE
    pages.push_back({KVARN_MAN_SANE,
                     {KVARN_SCANIMAGE, "-A", "-d", "kvarn:sim"},
                     {{"SANE_CONFIG_DIR", sane.str()},
                      {"LD_LIBRARY_PATH", KVARN_SANE_LIBRARY_DIR},
                      {"LD_PRELOAD", KVARN_SANE_PRELOAD},
                      {"ASAN_OPTIONS", "detect_leaks=0"},
                      {"KVARN_REGISTRY", m_logs.file("none.reg")}}});
#endif
    for (const Page& page : pages) {
        SCOPED_TRACE(page.file);
        const ProgramRun shown =
            runProgram({"/usr/bin/man", "--warnings", "-P", "cat", "-l", page.file},
                       {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "100"}});
        EXPECT_EQ(shown.exitCode, 0);
        EXPECT_EQ(shown.err, "");
        EXPECT_NE(shown.out.find("NAME\n"), std::string::npos) << shown.out;
        ProgramRun help = runProgram(page.help, page.environment);
        ASSERT_EQ(help.exitCode, 0) << help.err;
        const std::set<std::string> options = optionsIn(help.out);
        EXPECT_GT(options.size(), 4u) << help.out;
        for (const std::string& option : options) {
            // Whole words of the page: "-l" is not the start of "--list".
            const std::regex named("(^|[^A-Za-z0-9-])" + option + "($|[^A-Za-z0-9-])");
            EXPECT_TRUE(std::regex_search(shown.out, named)) << option << " is not on the page";
        }
    }
}

}  // namespace
}  // namespace kvarn::test
