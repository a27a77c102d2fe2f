// scripts/run.sh, the main job, run on a copy of the scripts with stand-ins for cmake and the
// tool: the build's parallel jobs follow KVARN_JOBS as in scripts/test.sh.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;

// The processors this process may run on, as nproc counts them (fewer than the machine has under
// taskset or a container's CPU set).
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void writeScript(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << text;
    fs::permissions(path, fs::perms::owner_all);
}

class RunScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path source = PROJECT_SOURCE_DIR;
        fs::create_directories(m_tree.path() / "scripts" / "lib");
        fs::copy_file(source / "scripts" / "run.sh", m_tree.path() / "scripts" / "run.sh");
        fs::copy_file(source / "scripts" / "lib" / "ensure-packages.sh",
                      m_tree.path() / "scripts" / "lib" / "ensure-packages.sh");
        const std::string log = m_tree.file("calls.txt");
        // cmake and dpkg-query stand-ins record their calls; the tool records its arguments.
        writeScript(m_tree.path() / "bin" / "cmake", "echo \"cmake $*\" >>" + log + "\n");
        writeScript(m_tree.path() / "bin" / "dpkg-query", "printf 'install ok installed'\n");
        writeScript(m_tree.path() / "build" / "release" / "bin" / "kvarn-scan",
                    "echo \"kvarn-scan $*\" >>" + log + "\n");
    }

    std::string runScript(const std::vector<std::pair<std::string, std::string>>& set,
                          const std::vector<std::string>& removed) {
        auto env = set;
        env.push_back({"PATH", m_tree.file("bin") + ":/usr/bin:/bin"});
        ChildProcess script("/bin/bash", {m_tree.file("scripts/run.sh")}, m_tree.file("out.txt"),
                            m_tree.file("err.txt"), environmentWith(env, removed));
        const ProgramRun r = script.finish(std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string calls = readFile(m_tree.file("calls.txt"));
        fs::remove(m_tree.file("calls.txt"));
        return calls;
    }

    TempDir m_tree;
};

TEST_F(RunScriptTest, TheBuildsJobsFollowKvarnJobs) {
    const std::string cores = std::to_string(usableProcessors());
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::string> removed;
        std::string build;
    };
    const Case cases[] = {
        {{{"KVARN_JOBS", "3"}}, {}, "cmake --build --preset release -j 3 --target kvarn-scan"},
        {{}, {"KVARN_JOBS"}, "cmake --build --preset release -j " + cores + " --target kvarn-scan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        const std::string calls = runScript(c.set, c.removed);
        EXPECT_NE(calls.find(c.build + "\n"), std::string::npos) << calls;
        EXPECT_NE(calls.find("kvarn-scan scan -o "), std::string::npos) << calls;
    }
}

}  // namespace
}  // namespace kvarn::test
