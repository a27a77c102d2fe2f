// Where kvarn-scan's -o puts the bytes: straight into a FIFO, a terminal or standard output,
// through a symbolic link onto its target, under a part name of each run's own for a regular file,
// and the summary only once the file has its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// What arrives on the non-blocking `fd` until its writer closes it, or nothing more comes once
// `done` is set (a writer that never came, or a terminal that stays open); bounded in time.
std::string drain(int fd, const std::atomic<bool>& done) {
    std::string bytes;
    const auto until = std::chrono::steady_clock::now() + 60s;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        const bool finished = done.load();
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if ((n == 0 && !bytes.empty()) || finished)
            break;
        std::this_thread::sleep_for(5ms);
    }
    return bytes;
}

// A pseudo-terminal in raw mode: the tool writes to its device, the test reads the master.
struct Terminal {
    int master = -1, slave = -1;
    std::string device;
    Terminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        device = ::ptsname(master);
        slave = ::open(device.c_str(), O_RDWR | O_NOCTTY);
        termios raw{};
        if (slave >= 0 && ::tcgetattr(slave, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(slave, TCSANOW, &raw);
        }
    }
    ~Terminal() {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
};

class KvarnScanOutputTest : public ::testing::Test {
  protected:
    ProgramRun run(const std::vector<std::string>& args,
                   const std::function<void()>& whileRunning = {}) {
        ChildProcess tool(KVARN_SCAN_PATH, args, m_logs.file("out.txt"), m_logs.file("err.txt"));
        return tool.finish(60s, whileRunning);
    }

    // The tool through bash, its standard output a pipe into `file`; the tool's exit status.
    ProgramRun runIntoPipe(const std::string& args, const std::string& file) {
        ChildProcess shell("/bin/bash",
                           {"-c", "set -o pipefail; " + std::string(KVARN_SCAN_PATH) + " " + args +
                                      " | cat >" + file},
                           m_logs.file("out.txt"), m_logs.file("err.txt"));
        return shell.finish(60s);
    }

    // The page of `kSmallPage` as a regular file holds it: what every other target must get.
    std::string reference(const std::string& ext) {
        const std::string file = m_folder.file("reference" + ext);
        std::vector<std::string> args = {"-o", file};
        args.insert(args.end(), kSmallPage.begin(), kSmallPage.end());
        EXPECT_EQ(run(args).exitCode, 0);
        return readFile(file);
    }

    std::vector<std::string> partFiles() const {
        std::vector<std::string> parts;
        for (const auto& entry : fs::directory_iterator(m_folder.path())) {
            if (entry.path().extension() == ".part")
                parts.push_back(entry.path().string());
        }
        return parts;
    }

    const std::vector<std::string> kSmallPage = {"--mode", "gray", "-x", "40", "-y", "30"};
    TempDir m_folder, m_logs, m_tmp;
    ScopedRegistry m_registry;
    ScopedEnv m_tmpdir{"TMPDIR", m_tmp.str()};
};

TEST_F(KvarnScanOutputTest, WhatIsNotARegularFileIsWrittenStraightInto) {
    const std::string pnm = reference(".pgm");
    ASSERT_GT(pnm.size(), 1000u);
    struct Target {
        const char* kind;
        std::function<std::string()> read;  // runs the tool into the target, answers the bytes
        std::function<bool()> kept;         // the target is still what it was
    };
    const std::string fifo = m_folder.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Terminal terminal;
    ASSERT_FALSE(terminal.device.empty());
    // Runs the tool into `path` while another thread reads `fd`.
    auto scanInto = [&](const std::string& path, int fd) {
        std::atomic<bool> done{false};
        auto reader = std::async(std::launch::async, [&] { return drain(fd, done); });
        std::vector<std::string> args = {"-o", path, "--format", "pnm"};
        args.insert(args.end(), kSmallPage.begin(), kSmallPage.end());
        const ProgramRun r = run(args);
        done = true;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(has(r.err, "Scanned 236 x 177 pixels")) << r.err;
        return reader.get();
    };
    const Target targets[] = {
        {"a FIFO",
         [&] {
             const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
             std::string bytes = scanInto(fifo, fd);
             ::close(fd);
             return bytes;
         },
         [&] { return fs::is_fifo(fifo); }},
        {"a terminal", [&] { return scanInto(terminal.device, terminal.master); },
         [&] { return fs::is_character_file(terminal.device); }},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.kind);
        EXPECT_TRUE(t.read() == pnm);
        EXPECT_TRUE(t.kept());
        EXPECT_TRUE(partFiles().empty());
    }
}

TEST_F(KvarnScanOutputTest, DashIsStandardOutputAndTiffIsRefusedOnAPipe) {
    struct Case {
        const char* format;
        const char* ext;
    };
    for (const Case& c : {Case{"pnm", ".pgm"}, Case{"png", ".png"}}) {
        SCOPED_TRACE(c.format);
        const std::string piped = m_folder.file(std::string("piped") + c.ext);
        const std::string args =
            std::string("-o - --format ") + c.format + " --mode gray -x 40 -y 30";
        const ProgramRun r = runIntoPipe(args, piped);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(has(r.err, "to standard output")) << r.err;
        EXPECT_TRUE(readFile(piped) == reference(c.ext));
    }
    const std::string piped = m_folder.file("piped.tif");
    const ProgramRun r = runIntoPipe("-o - --format tiff --mode gray -x 40 -y 30", piped);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(has(r.err, "-o -: TIFF needs a file it can seek in")) << r.err;
    EXPECT_EQ(readFile(piped), "");
}

TEST_F(KvarnScanOutputTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
    const std::string pnm = reference(".pgm");
    struct Case {
        const char* kind;
        bool targetExists;
        bool relative;
    };
    for (const Case& c : {Case{"to a file", true, false}, Case{"dangling", false, false},
                          Case{"relative, to a file", true, true}}) {
        SCOPED_TRACE(c.kind);
        fs::create_directories(m_folder.path() / "real");
        const fs::path target = m_folder.path() / "real" / "page.pgm";
        const fs::path link = m_folder.path() / "link.pgm";
        fs::remove(target);
        fs::remove(link);
        if (c.targetExists)
            writeFile(target.string(), "old");
        fs::create_symlink(c.relative ? fs::path("real/page.pgm") : target, link);
        std::vector<std::string> args = {"-o", link.string()};
        args.insert(args.end(), kSmallPage.begin(), kSmallPage.end());
        const ProgramRun r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(readFile(target.string()) == pnm);
        EXPECT_TRUE(partFiles().empty());
    }
}

TEST_F(KvarnScanOutputTest, RunsWithTheSameOutputEachWriteAPartFileOfTheirOwn) {
    // Slow reads, so the runs overlap; the two asks differ in size, so each file tells whose
    // it is, and the one left must be one of them whole.
    m_registry.setDword(kStubKey, "SimReadDelay", 40);
    const std::string out = m_folder.file("page.pgm");
    const std::vector<std::vector<std::string>> asks = {{"--mode", "gray", "-x", "40", "-y", "60"},
                                                        {"--mode", "gray", "-x", "60", "-y", "40"}};
    std::vector<std::string> wholes;
    for (size_t k = 0; k < asks.size(); ++k) {
        const std::string file = m_folder.file("alone" + std::to_string(k) + ".pgm");
        std::vector<std::string> args = {"-o", file, "--resolution", "300"};
        args.insert(args.end(), asks[k].begin(), asks[k].end());
        ASSERT_EQ(run(args).exitCode, 0);
        wholes.push_back(readFile(file));
    }
    std::vector<ChildProcess> tools;
    for (size_t k = 0; k < asks.size(); ++k) {
        std::vector<std::string> args = {"-o", out, "--resolution", "300"};
        args.insert(args.end(), asks[k].begin(), asks[k].end());
        tools.emplace_back(KVARN_SCAN_PATH, args, m_logs.file("out" + std::to_string(k)),
                           m_logs.file("err" + std::to_string(k)));
    }
    for (ChildProcess& tool : tools) {
        const ProgramRun r = tool.finish(60s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    const std::string left = readFile(out);
    EXPECT_TRUE(left == wholes[0] || left == wholes[1]) << left.size();
    EXPECT_TRUE(partFiles().empty());
}

TEST_F(KvarnScanOutputTest, TheSummaryComesOnceTheFileHasItsName) {
    // A batch into one TIFF: each page's line is shown only once the file is complete.
    m_registry.setDword(kStubKey, "SimReadDelay", 30);
    const std::string out = m_folder.file("pages.tif");
    const std::string err = m_logs.file("err.txt");
    bool early = false;
    const ProgramRun r =
        run({"-o", out, "--source", "feeder", "--pages", "3", "--mode", "gray", "-x", "40", "-y",
             "40", "--resolution", "300"},
            [&] { early = early || (has(readFile(err), "Scanned") && !fs::exists(out)); });
    if (r.err.find("this build writes no TIFF") != std::string::npos)
        GTEST_SKIP() << "no TIFF in this build";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(early) << "a summary line came before " << out << " was there";
    EXPECT_NE(r.err.find("Scanned"), std::string::npos) << r.err;
}

TEST_F(KvarnScanOutputTest, AGammaTableThatIsNoRegularFileIsRefused) {
    const std::string fifo = m_folder.file("table");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& table : {fifo, m_folder.str(), std::string("/dev/zero")}) {
        SCOPED_TRACE(table);
        const ProgramRun r =
            run({"-o", m_folder.file("page.pgm"), "--mode", "gray", "--gamma-table", table});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(has(r.err, "--gamma-table " + table + ": not a regular file")) << r.err;
    }
}

}  // namespace
}  // namespace kvarn::test
