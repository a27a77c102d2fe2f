// The library as a caller sees it: loaded fresh per test, driven through TarskSCANLIB.
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>

#include <cstdlib>
#endif

#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/scanlib.h"

namespace {

using kvarn::test::kDebugKey;

// Drives the scan library through its exported calls and checks return codes, output values and
// the log text. Each test calls load(), which writes the log settings to a scoped registry and
// then loads a new copy of the library; commands follow through run(), and logText() reads back
// what was logged. Members are destroyed in reverse order, so the library goes before the folder
// and registry it was pointed at.
class ScanLibTest : public ::testing::Test {
  protected:
    // Settings must be in place before the library is loaded: it reads its levels at load.
    void load(DWORD fileLevel, DWORD debugLevel = 0) {
        registry.setDword(kDebugKey, "LogFlagKvarn", fileLevel);
        registry.setDword(kDebugKey, "OutputDebugFlagKvarn", debugLevel);
        registry.setString(kDebugKey, "LogDir", folder.str());
        library = std::make_unique<kvarn::test::ScanLibrary>();
        // ASSERT_TRUE returns without a value on failure, so load() has to stay void.
        ASSERT_TRUE(library->loaded());
    }
    std::string logText() const { return kvarn::test::readTextFile(folder.file("KvarnLog.txt")); }

    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    std::unique_ptr<kvarn::test::ScanLibrary> library;
};

TEST_F(ScanLibTest, SessionWithoutADeviceFailsCleanly) {
    load(0);
    SCANLIBParam param{};
    EXPECT_EQ(library->run(kInitializeSCANLIB, param), STATUS_GOOD);
    // A second initialize with no dispose in between is refused; the one after the dispose below
    // succeeds again.
    EXPECT_EQ(library->run(kInitializeSCANLIB, param), STATUS_INVALIDPARAM);
    EXPECT_NE(library->run(kDeviceSearchSCANLIB, param), STATUS_GOOD);
    EXPECT_EQ(library->run(kScannerReserveSCANLIB, param), STATUS_IOERROR);
    EXPECT_EQ(library->run(kReadDataSCANLIB, param), STATUS_INVALIDPARAM);
    EXPECT_EQ(library->run(kDisposeSCANLIB, param), STATUS_GOOD);
    EXPECT_EQ(library->run(kInitializeSCANLIB, param), STATUS_GOOD);
    library->TarskSCANLIB(kInitializeSCANLIB, nullptr);

    // Starts as null so that INVALID_HANDLE_VALUE below proves the failed open wrote to it.
    HANDLE handle = nullptr;
    EXPECT_FALSE(library->openDevice("\\\\.\\no-such-scanner", &handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    library->closeDevice(nullptr);
    DWORD count = 7;
    char buffer[8];
    EXPECT_FALSE(library->waitOnDevice(nullptr, buffer, sizeof buffer, &count));
    EXPECT_FALSE(library->waitOnDevice(nullptr, nullptr, 0, nullptr));
}

TEST_F(ScanLibTest, LogLevelsAreReadAtLoad) {
    load(3);
    SCANLIBParam param{};
    library->run(kInitializeSCANLIB, param);
    // Compares the whole file, so any extra line at level 3 fails too.
    EXPECT_EQ(logText(),
              "    LowerTarskSCANLIB() - kInitializeSCANLIB\n"
              "    LowerTarskSCANLIB() --> STATUS_GOOD\n");

    // A change after load does not switch the log off.
    registry.setDword(kDebugKey, "LogFlagKvarn", 0);
    library->run(kNewKvarnCommandSCANLIB, param);
    EXPECT_NE(logText().find("kNewKvarnCommandSCANLIB"), std::string::npos);
}

TEST_F(ScanLibTest, NoFileAtLevelZeroEvenWithTheDebugLevel) {
    load(0, 3);
    SCANLIBParam param{};
    library->run(kInitializeSCANLIB, param);
    library->run(kReadDataSCANLIB, param);
    EXPECT_FALSE(std::filesystem::exists(folder.file("KvarnLog.txt")));
}

TEST_F(ScanLibTest, EachLoadStartsInStateZero) {
    load(0);
    SCANLIBParam param{};
    EXPECT_EQ(library->run(kInitializeSCANLIB, param), STATUS_GOOD);
    // No dispose comes first, so state kept from the old load would give STATUS_INVALIDPARAM
    // below. The explicit unload matters: make_unique builds the new object before the assignment
    // destroys the old one.
    library->unload();
    library = std::make_unique<kvarn::test::ScanLibrary>();
    EXPECT_EQ(library->run(kInitializeSCANLIB, param), STATUS_GOOD);
}

#ifndef _WIN32
TEST_F(ScanLibTest, ARegistryThatIsNotAFileReadsEmptyWithOneLogLine) {
    // Loading comes before the switch to the FIFO, so the log level is still read from the
    // fixture's registry.
    load(2);
    const std::string fifo = folder.file("registry-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("KVARN_REGISTRY", fifo.c_str(), 1);  // put back by the fixture's registry
    // Each open reads the port switches: none is set, so the plain device file is tried.
    HANDLE handle = nullptr;
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(library->openDevice("\\\\.\\no-such-scanner", &handle));
    const std::string line =
        "    ***** ERROR ***** registry file " + fifo +
        " refused, not a regular file (a FIFO); it reads as an empty registry\n";
    const std::string text = logText();
    // Equal positions mean at most one occurrence, but also hold when the line is absent; the next
    // check rules that out by requiring it at the start.
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_EQ(text.substr(0, line.size()), line) << text;
}
#endif

}  // namespace
