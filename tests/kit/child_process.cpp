#include "kit/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/test_env.h"

extern char** environ;

namespace kvarn::test {

namespace {

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// The ELF machine field of a file, 0 for what is no ELF file.
unsigned elfMachine(const std::string& path) {
    unsigned char header[20] = {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return 0;
    return header[5] == 2 ? unsigned{header[18]} << 8 | header[19]
                          : unsigned{header[19]} << 8 | header[18];
}

// Under a user-mode emulator (KVARN_TEST_EMULATOR, the ARM64 leg's qemu-aarch64) a program built
// for this test's own processor starts through it: the host cannot run it by itself. Host
// programs (scanimage, man, a shell) start as they are.
std::string emulatorFor(const std::string& program) {
    const char* emulator = std::getenv("KVARN_TEST_EMULATOR");
    if (!emulator || !*emulator)
        return {};
    const unsigned own = elfMachine("/proc/self/exe");
    return own != 0 && elfMachine(program) == own ? emulator : std::string();
}

}  // namespace

std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& removed) {
    auto replaced = [&](const std::string& name) {
        return std::find(removed.begin(), removed.end(), name) != removed.end() ||
               std::any_of(set.begin(), set.end(), [&](const auto& s) { return s.first == name; });
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!replaced(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    for (const auto& [name, value] : set)
        env.push_back(name + "=" + value);
    return env;
}

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args, std::string outFile,
                           std::string errFile, std::optional<std::vector<std::string>> environment)
    : m_program(std::move(program)), m_outFile(std::move(outFile)), m_errFile(std::move(errFile)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, m_outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, m_errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    args.insert(args.begin(), m_program);
    const std::string emulator = emulatorFor(m_program);
    if (!emulator.empty())
        args.insert(args.begin(), emulator);
    std::vector<char*> argv = pointersTo(args);
    std::vector<char*> envp;
    if (environment)
        envp = pointersTo(*environment);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                                    environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << m_program;
    if (spawned == 0)
        m_pid = pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_program(std::move(other.m_program)),
      m_outFile(std::move(other.m_outFile)),
      m_errFile(std::move(other.m_errFile)),
      m_pid(std::exchange(other.m_pid, 0)) {}

ChildProcess::~ChildProcess() {
    if (m_pid > 0)
        killAndReap();
}

void ChildProcess::signal(int signal) const {
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

void ChildProcess::killAndReap() {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) == -1 && errno == EINTR) {
    }
    m_pid = 0;
}

int ChildProcess::wait(std::chrono::milliseconds limit, const std::function<void()>& whileRunning) {
    if (m_pid <= 0)
        return kNoExitCode;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid)
            break;
        if (ended == -1 && errno != EINTR) {
            ADD_FAILURE() << "waiting for " << m_program << " failed: errno " << errno;
            m_pid = 0;
            return kNoExitCode;
        }
        if (std::chrono::steady_clock::now() > until) {
            killAndReap();
            ADD_FAILURE() << std::filesystem::path(m_program).filename().string() << " did not end";
            return kNoExitCode;
        }
        if (whileRunning)
            whileRunning();
        std::this_thread::sleep_for(kPollInterval);
    }
    m_pid = 0;
    return exitCodeOf(status);
}

ProgramRun ChildProcess::finish(std::chrono::milliseconds limit,
                                const std::function<void()>& whileRunning) {
    const int exitCode = wait(limit, whileRunning);
    if (exitCode == kNoExitCode)
        return {};
    ProgramRun run;
    run.exitCode = exitCode;
    run.out = out();
    run.err = err();
    return run;
}

std::string ChildProcess::out() const {
    return readFile(m_outFile);
}

std::string ChildProcess::err() const {
    return readFile(m_errFile);
}

}  // namespace kvarn::test
