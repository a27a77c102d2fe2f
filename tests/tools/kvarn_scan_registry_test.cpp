// kvarn-scan and the registry it runs on: the file $KVARN_REGISTRY names, and the private copy
// with the run's switches.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;

// UTF-16 LE with a byte-order mark, as the registry editor saves.
std::string utf16(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class KvarnScanRegistryTest : public ::testing::Test {
  protected:
    // Runs the tool on `registry` with its temporary folder in `temporary`. With `during`, that
    // is called once the tool waits for a device event, with the tool's process id.
    ProgramRun run(std::vector<std::string> args, const std::string& registry,
                   const std::function<void(pid_t)>& during = {}) {
        ChildProcess tool(
            KVARN_SCAN_PATH, std::move(args), folder.file("out.txt"), folder.file("err.txt"),
            environmentWith({{"KVARN_REGISTRY", registry}, {"TMPDIR", temporary.str()}}));
        // A tool that blocks is a failure, not a hung test.
        bool told = !during;
        return tool.finish(std::chrono::seconds(30), [&] {
            if (!told && has(tool.err(), "Waiting for a device event")) {
                told = true;
                during(tool.pid());
            }
        });
    }

    std::vector<fs::path> temporaryEntries() const {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(temporary.path()))
            entries.push_back(entry.path());
        return entries;
    }

    TempDir folder;     // the registry files and the tool's output
    TempDir temporary;  // the tool's temporary folder
};

TEST_F(KvarnScanRegistryTest, SwitchesReachAUtf16Registry) {
    const std::string registry = folder.file("saved-by-regedit.reg");
    std::ofstream(registry, std::ios::binary) << utf16(
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]\r\n"
        u"\"SimProfile\"=\"Feeder\"\r\n\"SimFeederPages\"=dword:00000000\r\n"
        u"\"Note\"=\"\u00e9t\u00e9\"\r\n");
    const std::string original = readFile(registry);
    const ProgramRun r = run({"--info"}, registry);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "(profile feeder)")) << r.out;
    EXPECT_TRUE(has(r.out, "  Document feeder        kind 1, not ready, mode 0, paper hold\n"))
        << r.out;
    EXPECT_EQ(readFile(registry), original);
}

TEST_F(KvarnScanRegistryTest, ARegistryThatIsNoRegularFileStopsTheRun) {
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = folder.file("huge.reg");
    std::ofstream(huge) << "REGEDIT4\n";
    fs::resize_file(huge, 9u << 20);
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"/dev/zero", "not a regular file (a device)"},
        {fifo, "not a regular file (a FIFO)"},
        {folder.str(), "not a regular file (a directory)"},
        {huge, "larger than 8388608 bytes"},
    };
    for (const Case& c : cases) {
        for (const char* action : {"--info", "--wait-button"}) {
            SCOPED_TRACE(c.path + " " + action);
            const ProgramRun r = run({action}, c.path);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "kvarn-scan: cannot use the registry file " + c.path + ": " +
                                 c.reason + "\n");
            EXPECT_TRUE(temporaryEntries().empty());
        }
    }
}

TEST_F(KvarnScanRegistryTest, TheRunsCopyIsPrivateAndGoesWhenTheRunEnds) {
    const std::string registry = folder.file("registry.reg");
    std::ofstream(registry, std::ios::binary) << utf16(
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"
        u"\"V\"=dword:00000001\r\n");
    ASSERT_EQ(chmod(registry.c_str(), 0644), 0);
    struct Case {
        int signal;
        int exitCode;
    };
    for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        SCOPED_TRACE(c.signal);
        std::string copy;
        const ProgramRun r = run({"--wait-button"}, registry, [&](pid_t pid) {
            // Two folders of the run's own: the registry copy's and the library's work folder.
            std::vector<std::string> stems;
            for (const fs::path& entry : temporaryEntries()) {
                const std::string name = entry.filename().string();
                stems.push_back(name.substr(0, name.size() - 6));
                EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_all) << name;
                const fs::path file = entry / "registry.reg";
                if (fs::exists(file)) {
                    EXPECT_EQ(fs::status(file).permissions(),
                              fs::perms::owner_read | fs::perms::owner_write);
                    copy = readFile(file.string());
                }
            }
            std::sort(stems.begin(), stems.end());
            EXPECT_EQ(stems, (std::vector<std::string>{"kvarn-registry-", "kvarn-work-"}));
            kill(pid, c.signal);
        });
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(temporaryEntries().empty());
        // The copy is the original as the library reads it (UTF-8 text), with the switches set
        // after it.
        EXPECT_TRUE(has(copy, "\"V\"=dword:00000001")) << copy;
        EXPECT_TRUE(has(copy, "\"bUseDFil\"=dword:00000001")) << copy;
    }
    const ProgramRun r = run({"--info"}, registry);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(KvarnScanRegistryTest, ProfileNamesIgnoreLetterCaseAndCannotBeEmpty) {
    const std::string missing = folder.file("none.reg");
    ProgramRun r = run({"--info", "--profile", "FLATBED"}, missing);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Scanner: the built-in simulator (profile flatbed)")) << r.out;
    r = run({"--info", "--profile", ""}, missing);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(has(r.err, "--profile needs a name")) << r.err;
}

TEST_F(KvarnScanRegistryTest, ARegistryWithNoRoomForTheSwitchesIsRefusedInWords) {
    // Within the size the library reads, but too large once the run's switches are added.
    constexpr size_t kLimit = 8u << 20;
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n";
    for (int i = 0; text.size() < kLimit - 40; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "\"V%07d\"=dword:00000001\r\n", i);
        text += line;
    }
    const std::string registry = folder.file("big.reg");
    std::ofstream(registry, std::ios::binary) << text;
    ASSERT_LE(fs::file_size(registry), kLimit);
    const ProgramRun r = run({"--info"}, registry);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err,
                    "the run's copy of the registry file with its switches would pass the "
                    "8388608 bytes a registry file may have"))
        << r.err;
    EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(KvarnScanRegistryTest, AProfileByNameKeepsTheFeederTheRegistrySets) {
    struct Case {
        const char* profile;
        const char* source;
        uint32_t sheets;
        const char* pages;
    };
    const Case cases[] = {{"duplex", "duplex", 3, "6 pages, until the feeder was empty"},
                          {"FEEDER", "feeder", 2, "2 pages, until the feeder was empty"},
                          {nullptr, "duplex", 1, "2 pages, until the feeder was empty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages);
        const std::string registry = folder.file("stub.reg");
        char value[16];
        std::snprintf(value, sizeof value, "%08x", c.sheets);
        std::ofstream(registry)
            << "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]\n"
               "\"SimFeederPages\"=dword:"
            << value << "\n";
        std::vector<std::string> args = {"-o",       folder.file("p-%d.pgm"),
                                         "--mode",   "gray",
                                         "-x",       "20",
                                         "-y",       "20",
                                         "--source", c.source,
                                         "--batch"};
        if (c.profile) {
            args.push_back("--profile");
            args.push_back(c.profile);
        }
        const ProgramRun r = run(args, registry);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(has(r.err, c.pages)) << r.err;
    }
}

}  // namespace
}  // namespace kvarn::test
