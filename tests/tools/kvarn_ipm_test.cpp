// kvarn-ipm run as a program on what a user may hand it by mistake: an empty compressed stream,
// a trace folder under folders that are not there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class KvarnIpmTest : public ::testing::Test {
  protected:
    ProgramRun run(std::vector<std::string> args) {
        ChildProcess tool(KVARN_IPM_PATH, std::move(args), m_logs.file("out.txt"),
                          m_logs.file("err.txt"),
                          environmentWith({{"TMPDIR", m_logs.str()}}, {"KVARN_REGISTRY"}));
        return tool.finish(std::chrono::seconds(60));
    }

    TempDir m_folder, m_logs;
};

TEST_F(KvarnIpmTest, AnEmptyLosslessStreamFailsInWords) {
    // Built with UBSan, a null pointer handed to memcpy ends the tool with a runtime error.
    const std::string empty = m_folder.file("empty.lj");
    std::ofstream(empty).close();
    for (const char* sizes : {",3,2", ",3,2,5", ",1,1,1"}) {
        SCOPED_TRACE(sizes);
        const ProgramRun r =
            run({"stream:" + empty + sizes, m_folder.file("out.pgm"), "IIpmLossLessJpeg:1"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_FALSE(has(r.err, "runtime error")) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(KvarnIpmTest, TheTraceFolderIsMadeOnlyAsTheLastFolder) {
    const std::string input = "fill:8,4,1,80";
    struct Case {
        std::string trace;
        bool made;
    };
    const Case cases[] = {
        {m_folder.file("trace"), true},
        {m_folder.file("slash") + "/", true},
        {m_folder.file("missing/deeper/trace"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        const ProgramRun r = run({"--trace", c.trace, input, m_folder.file("out.pgm")});
        if (c.made) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(fs::exists(fs::path(c.trace) / "KvarnIPMLog.txt")) << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_TRUE(has(r.err, "cannot use the trace folder " + c.trace + ": ")) << r.err;
            EXPECT_TRUE(has(r.err, "does not exist (only the last folder is made)")) << r.err;
            EXPECT_FALSE(fs::exists(m_folder.file("missing")));
        }
    }
}

}  // namespace
}  // namespace kvarn::test
