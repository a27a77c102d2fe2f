// A program a test runs as a child process: its output in files, watched while it runs and ended
// at a time limit. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvarn::test {

// How a program ended and what it wrote.
struct ProgramRun {
    int exitCode = -1;  // 1000 + the signal when a signal ended it; -1 when it did not start or end
    std::string out, err;
};

// The test's environment as "NAME=value" entries, with the names of `set` given those values and
// the names of `removed` gone.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& removed = {});

class ChildProcess {
  public:
    static constexpr int kNoExitCode = -1;
    static constexpr std::chrono::milliseconds kPollInterval{10};

    // Starts `program` with `args` after its own name, stdout and stderr written to the two files
    // (made new); with `environment` in place of the test's own. Not starting fails the test.
    ChildProcess(std::string program, std::vector<std::string> args, std::string outFile,
                 std::string errFile, std::optional<std::vector<std::string>> environment = {});
    // A child that still runs is killed: no test leaves one behind.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Sends `signal` while the child runs; nothing once it has been waited for.
    void signal(int signal) const;

    // Waits for the end, calling `whileRunning` every kPollInterval until then. At `limit` the
    // child is killed and the test fails, naming the program. Answers the exit code, kNoExitCode
    // when the child did not start or was killed at the limit.
    int wait(std::chrono::milliseconds limit, const std::function<void()>& whileRunning = {});
    // wait(), then what the child wrote; an empty run when it did not start or end.
    ProgramRun finish(std::chrono::milliseconds limit,
                      const std::function<void()>& whileRunning = {});

    // What the child has written so far.
    std::string out() const;
    std::string err() const;

  private:
    void killAndReap();

    std::string m_program;
    std::string m_outFile, m_errFile;
    pid_t m_pid = 0;  // 0 when not started or already waited for
};

}  // namespace kvarn::test
