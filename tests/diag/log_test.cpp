/*
 * Checks how the log takes its settings from the registry, how it builds its path and key names
 * from the module's path, and the exact text it writes. The LogTest fixture stores two levels and
 * a temporary folder, then configures the log, in that order, because the path is built during
 * configuration; its tests write through the log and compare the whole file. The later tests
 * create their own log, since they vary the folder, the module path or the moment a setting
 * changes. Levels and path are checked as configured, while switches and the raw folder follow
 * registry changes made afterwards.
 */
#include "diag/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "kit/test_env.h"

namespace kvarn::test {
namespace {

using kvarn::CKvarnLog;
using kvarn::test::kDebugKey;
using kvarn::test::readFile;

// The first four characters of the file name choose the registry key that the log reads, so this
// name has to agree with kDebugKey; otherwise the settings stored by the tests would not be found.
constexpr const char* kModule = "C:\\Windows\\System32\\KvarnScan.dll";

class LogTest : public ::testing::Test {
  protected:
    // Call this before writing anything: the values must be in the registry when the log is
    // configured. The first level decides what reaches the file; the second alone is enough to get
    // a path built.
    void configure(DWORD fileLevel, DWORD debugLevel) {
        m_registry.setDword(kDebugKey, "LogFlagKvarn", fileLevel);
        m_registry.setDword(kDebugKey, "OutputDebugFlagKvarn", debugLevel);
        m_registry.setString(kDebugKey, "LogDir", m_folder.str());
        m_log.configureFromModulePath(kModule);
    }
    std::string logText() const { return kvarn::test::readTextFile(m_folder.file("KvarnLog.txt")); }

    // Members are destroyed in reverse order, so the log goes before the folder it writes to and
    // the registry it reads.
    kvarn::test::ScopedRegistry m_registry;
    kvarn::test::TempDir m_folder;
    CKvarnLog m_log;
};

TEST_F(LogTest, FileLevelZeroWritesNothingEvenWithDebugLevel) {
    configure(0, 3);
    EXPECT_FALSE(m_log.path().empty());  // built, never used
    m_log.line(1, "leveled");
    m_log.error("error");
    m_log.hexDump(1, "abc", 3, "        >> ");
    m_log.hexDump("abc", 3, "        >> ");
    plat::SetLastError(997);
    m_log.lastError("x");
    // Looks for the file itself, since an empty file would already mean that something had opened
    // it.
    EXPECT_FALSE(std::filesystem::exists(m_folder.file("KvarnLog.txt")));
}

TEST_F(LogTest, BothLevelsZeroLeaveThePathEmpty) {
    configure(0, 0);
    EXPECT_TRUE(m_log.path().empty());
}

// A message is written when its level is not above the file level, so 2 passes and 3 is dropped.
// error() takes no level and is written here as well; hex dumps with a level follow the same rule
// as lines.
TEST_F(LogTest, LevelTwoKeepsPortLinesAndErrorsButNotCommandLines) {
    configure(2, 0);
    m_log.line(3, "command %d", 3);
    m_log.line(2, "port %d", 2);
    m_log.error("error %s", "line");
    m_log.hexDump(3, "\x01", 1, "        >> ");
    m_log.hexDump(2, "\x02", 1, "        >> ");
    EXPECT_EQ(logText(), "port 2\nerror line\n        >>  [0000] 02\n");
}

// A debug level of 3 does not lift the file level of 1: the line of level 3 stays out of the file.
TEST_F(LogTest, DebugLevelAlonePassesTheGateButWritesNothing) {
    configure(1, 3);
    m_log.line(3, "dropped");
    m_log.line(1, "kept");
    EXPECT_EQ(logText(), "kept\n");
}

TEST_F(LogTest, LineBeyondTheBufferIsCut) {
    configure(3, 0);
    m_log.line(3, "%s", std::string(1000, 'x').c_str());
    // The text is cut to 510 characters and the newline is added after the cut, so even a cut line
    // ends properly.
    EXPECT_EQ(logText(), std::string(510, 'x') + "\n");
}

// The formatted text decides, not the format string: "%s" with an empty argument leaves no line,
// not even a newline.
TEST_F(LogTest, EmptyMessageIsNotWritten) {
    configure(3, 0);
    m_log.line(3, "%s", "");
    m_log.error("%s", "");
    EXPECT_EQ(logText(), "");
}

// A caller that still needs the error code has to save it before logging, because a write leaves
// it at 0.
TEST_F(LogTest, WritesResetTheLastError) {
    configure(3, 0);
    plat::SetLastError(5);
    m_log.line(3, "x");
    EXPECT_EQ(plat::GetLastError(), 0u);
}

TEST_F(LogTest, HexDumpOfFiveBytes) {
    configure(2, 0);
    const unsigned char bytes[] = {0x02, 0x12, 0x00, 0x00, 0xAB};
    m_log.hexDump(2, bytes, sizeof bytes, "        >> ");
    EXPECT_EQ(logText(), "        >>  [0000] 02 12 00 00 AB\n");
}

// Up to 256 bytes are printed eight to a line. A full group is followed by a two-space gap even at
// the end of the line, and the ninth byte starts a new line at offset 8.
TEST_F(LogTest, HexDumpOfEightBytesEndsWithTheGroupGap) {
    configure(2, 0);
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    m_log.hexDump(2, bytes, sizeof bytes, "P");
    EXPECT_EQ(logText(), "P [0000] 01 02 03 04 05 06 07 08  \nP [0008] 09\n");
}

// An empty prefix also drops the offset, and a length of 0 writes no line even with a prefix.
TEST_F(LogTest, HexDumpWithoutPrefixHasNoOffsets) {
    configure(2, 0);
    const unsigned char bytes[] = {0xFF, 0x00};
    m_log.hexDump(2, bytes, sizeof bytes, "");
    m_log.hexDump(2, bytes, 0, "P");
    EXPECT_EQ(logText(), " FF 00\n");
}

TEST_F(LogTest, HexDumpOfThreeHundredBytesUsesThirtyTwoPerLine) {
    configure(2, 0);
    unsigned char bytes[300];
    // The values wrap after 255, so byte 288 is 0x120 cut to 0x20, the first value on the last
    // line.
    for (int i = 0; i < 300; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    m_log.hexDump(2, bytes, sizeof bytes, "        >> ");
    const std::string text = logText();
    const std::string first =
        "        >>  [0000] 00 01 02 03 04 05 06 07   08 09 0A 0B 0C 0D 0E 0F   "
        "10 11 12 13 14 15 16 17   18 19 1A 1B 1C 1D 1E 1F  \n";
    // Offsets are decimal. Nine full lines cover 9 * 32 = 288 bytes and the remaining 12 make the
    // tenth line, which ends without a gap because its second group is not full.
    const std::string last = "        >>  [0288] 20 21 22 23 24 25 26 27   28 29 2A 2B\n";
    // Stops the test on a short text: the subtraction below would wrap around and substr would
    // throw.
    ASSERT_GE(text.size(), first.size() + last.size());
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
}

TEST_F(LogTest, HexDumpLineWidthChangesAfter256Bytes) {
    configure(2, 0);
    unsigned char bytes[257];
    for (int i = 0; i < 257; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    struct Case {
        size_t count;
        std::ptrdiff_t lines;
        std::string first;
        std::string last;
    };
    // The width depends on the total length: 256 bytes give 256 / 8 = 32 lines, while one byte
    // more switches the whole dump to 32 per line, eight full lines and one with the single byte
    // at offset 256.
    const Case cases[] = {
        {256, 32, "P [0000] 00 01 02 03 04 05 06 07  \n", "P [0248] F8 F9 FA FB FC FD FE FF  \n"},
        {257, 9,
         "P [0000] 00 01 02 03 04 05 06 07   08 09 0A 0B 0C 0D 0E 0F   "
         "10 11 12 13 14 15 16 17   18 19 1A 1B 1C 1D 1E 1F  \n",
         "P [0256] 00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The log appends, so the text of the previous case has to go first; the next write
        // creates the file again.
        std::filesystem::remove(m_folder.file("KvarnLog.txt"));
        m_log.hexDump(2, bytes, c.count, "P");
        const std::string text = logText();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines);
        ASSERT_GE(text.size(), c.first.size() + c.last.size());
        EXPECT_EQ(text.substr(0, c.first.size()), c.first);
        EXPECT_EQ(text.substr(text.size() - c.last.size()), c.last);
    }
}

// The dump without a level is written at file level 1, the lowest that logs, and is silent at 0 as
// the first test shows.
TEST_F(LogTest, UnleveledDumpFollowsTheFileLog) {
    configure(1, 0);
    m_log.hexDump("\x07", 1, "        >> ");
    EXPECT_EQ(logText(), "        >>  [0000] 07\n");
}

// The error is set before each call because writing the previous line resets it. Zero is printed
// as a bare number; the two known codes are printed by name, followed by the system's message.
TEST_F(LogTest, LastErrorLines) {
    configure(1, 0);
    plat::SetLastError(0);
    m_log.lastError("A: ");
    plat::SetLastError(ERROR_IO_PENDING);
    m_log.lastError("B: ");
    plat::SetLastError(ERROR_IO_INCOMPLETE);
    m_log.lastError("C: ");
    const std::string text = logText();
    EXPECT_EQ(text.substr(0, 17), "A: LastError = 0\n");
#ifdef _WIN32
    // The system's own text: Wine's differs from that of Windows.
    char pendingText[256] = {};
    plat::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         ERROR_IO_PENDING, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), pendingText,
                         sizeof pendingText, nullptr);
    std::string pending = pendingText;
    // The system's message ends with a line break, which the log leaves out, so it is removed
    // before comparing.
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r'))
        pending.pop_back();
#else
    const std::string pending = "Overlapped I/O operation is in progress.";
#endif
    // The leading newline ties the match to the start of a line, and the trailing one shows that
    // nothing follows the message.
    EXPECT_NE(text.find("\nB: LastError = ERROR_IO_PENDING " + pending + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nC: LastError = ERROR_IO_INCOMPLETE "), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// A separator is added only where the folder lacks one. An empty value and a missing one both fall
// back to the root of drive C.
TEST(LogFolder, TrailingSeparatorGivesOnePath) {
    kvarn::test::ScopedRegistry registry;
    struct Case {
        const char* logDir;  // nullptr: value missing
        const char* path;
    } cases[] = {
        {"D:\\logs", "D:\\logs\\KvarnLog.txt"},
        {"D:\\logs\\", "D:\\logs\\KvarnLog.txt"},
        {"", "C:\\KvarnLog.txt"},
        {nullptr, "C:\\KvarnLog.txt"},
    };
    for (const Case& c : cases) {
        registry.setDword(kDebugKey, "LogFlagKvarn", 1);
        if (c.logDir) {
            registry.setString(kDebugKey, "LogDir", c.logDir);
        } else {
            // The registry is shared by all cases, so the value left by the previous case must be
            // removed to test a missing one.
            registry.remove(kDebugKey, "LogDir");
        }
        CKvarnLog log;
        log.configureFromModulePath(kModule);
        EXPECT_EQ(log.path(), c.path) << (c.logDir ? c.logDir : "(missing)");
    }
}

// The folder alone has 400 characters; the path is cut to the buffer size less one, the place of
// the terminating zero.
TEST(LogFolder, OverlongFolderIsCutToThePathBuffer) {
    kvarn::test::ScopedRegistry registry;
    registry.setDword(kDebugKey, "LogFlagKvarn", 1);
    registry.setString(kDebugKey, "LogDir", std::string(400, 'd'));
    CKvarnLog log;
    log.configureFromModulePath(kModule);
    EXPECT_EQ(log.path().size(), CKvarnLog::kPathBufferSize - 1);
    // Checks only that writing to the cut path returns; no file is looked for.
    log.line(1, "no crash");
}

// The text "3" is not converted to a number and three bytes are not a DWORD, so both levels are 0
// and, as with real zeros, no path is built.
TEST(LogFolder, WrongTypedLevelCountsAsZero) {
    kvarn::test::ScopedRegistry registry;
    registry.setString(kDebugKey, "LogFlagKvarn", "3");
    registry.setBinary(kDebugKey, "OutputDebugFlagKvarn", {3, 0, 0});
    CKvarnLog log;
    log.configureFromModulePath(kModule);
    EXPECT_EQ(log.logLevel(), 0u);
    EXPECT_EQ(log.debugLevel(), 0u);
    EXPECT_TRUE(log.path().empty());
}

// The name begins after the last backslash and the dot counts as a character, so ab.dll gives
// "ab.d". A name shorter than four characters is used whole.
TEST(LogPrefix, FirstFourCharactersOfTheFileName) {
    EXPECT_EQ(CKvarnLog::prefixOf("C:\\Windows\\System32\\KvarnScan.dll"), "Kvar");
    EXPECT_EQ(CKvarnLog::prefixOf("C:\\drivers\\ab.dll"), "ab.d");
    EXPECT_EQ(CKvarnLog::prefixOf("ab.dll"), "ab.d");
    EXPECT_EQ(CKvarnLog::prefixOf("\\usr\\lib\\KvarnScan.so"), "Kvar");
    EXPECT_EQ(CKvarnLog::prefixOf("C:\\x\\abc"), "abc");
}

TEST(LogPrefix, KeysFollowThePrefix) {
    kvarn::test::ScopedRegistry registry;
    CKvarnLog log;
    log.configureFromModulePath("C:\\drivers\\ab.dll");
    EXPECT_EQ(log.debugKey(), "Software\\Tarsk\\ScannerDriver\\ab.d\\Debug");
    EXPECT_EQ(log.stubKey(), "Software\\Tarsk\\ScannerDriver\\ab.d\\Stub");
}

TEST(LogSwitches, ReadAtEachUse) {
    kvarn::test::ScopedRegistry registry;
    CKvarnLog log;
    log.configureFromModulePath(kModule);
    EXPECT_FALSE(log.useStub());
    registry.setDword(kDebugKey, "bUseStub", 1);
    // Any nonzero number turns a switch on, not just 1.
    registry.setDword(kDebugKey, "bUseDFil", 7);
    registry.setDword(kDebugKey, "bMirovel", 1);
    registry.setDword(kDebugKey, "RawFlagKvarn", 1);
    registry.setDword(kDebugKey, "bReadDataPerLine", 1);
    EXPECT_TRUE(log.useStub());
    EXPECT_TRUE(log.useDFil());
    EXPECT_TRUE(log.mirovel());
    EXPECT_TRUE(log.rawFlag());
    EXPECT_TRUE(log.readDataPerLine());
    registry.setDword(kDebugKey, "bUseStub", 0);
    registry.setString(kDebugKey, "bUseDFil", "1");  // wrong type: default
    EXPECT_FALSE(log.useStub());
    EXPECT_FALSE(log.useDFil());
}

// Configured while its Debug key exists, the log reads the switches through that key: a change
// shows at once, and so does the key's removal and a new key of that name.
TEST(LogSwitches, ReadAtEachUseThroughTheKeyOfTheConfigurationAndItsSuccessor) {
    // Declared before the registries so that the one log, configured once, lives through the
    // removal of the first key and the creation of the second.
    CKvarnLog log;
    auto first = std::make_unique<kvarn::test::ScopedRegistry>();
    first->setDword(kDebugKey, "bUseStub", 0);
    log.configureFromModulePath(kModule);
    EXPECT_FALSE(log.useStub());
    first->setDword(kDebugKey, "bUseStub", 1);
    first->setDword(kDebugKey, "RawFlagKvarn", 1);
    EXPECT_TRUE(log.useStub());
    EXPECT_TRUE(log.rawFlag());
    // Removes the key in the middle of the test; the log must then fall back to the default and
    // not to the 1 it read before.
    first.reset();
    EXPECT_FALSE(log.useStub());
    kvarn::test::ScopedRegistry second;
    second.setDword(kDebugKey, "bUseStub", 1);
    EXPECT_TRUE(log.useStub());
    // Only the first key held this value, so false shows that the log now reads the new key and
    // kept nothing from the old one.
    EXPECT_FALSE(log.rawFlag());
}

// The folder is read at the call without configuring again, and it always comes back with a
// trailing separator here.
TEST(LogSwitches, LogFolderIsReadNow) {
    kvarn::test::ScopedRegistry registry;
    CKvarnLog log;
    log.configureFromModulePath(kModule);
    EXPECT_EQ(log.logFolder(), "C:\\");
    registry.setString(kDebugKey, "LogDir", "E:\\raw");
    EXPECT_EQ(log.logFolder(), "E:\\raw\\");
}

TEST(LogFiles, AppendToFileAddsBytes) {
    kvarn::test::TempDir dir;
    const std::string path = dir.file("KvarnData.raw");
    CKvarnLog::appendToFile(path, "ab\n", 3);
    // The length is given explicitly, so a zero byte is written like any other; the expected
    // string below needs its length of 5 for the same reason.
    CKvarnLog::appendToFile(path, "\0c", 2);
    EXPECT_EQ(readFile(path), std::string("ab\n\0c", 5));
}

// Versions below the known ones, such as NT 2.0, give 0, but NT 0.0 gives 10 like 6.1 and 10.0. A
// platform outside the known three gives 0 whatever its version.
TEST(LogOsCode, FromVersionInformation) {
    struct Case {
        DWORD platform, major, minor;
        int code;
    } cases[] = {
        {VER_PLATFORM_WIN32s, 3, 1, 1},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, 2},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 3},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 4},
        {VER_PLATFORM_WIN32_WINDOWS, 5, 0, 0},
        {VER_PLATFORM_WIN32_NT, 3, 51, 5},
        {VER_PLATFORM_WIN32_NT, 4, 0, 6},
        {VER_PLATFORM_WIN32_NT, 5, 0, 7},
        {VER_PLATFORM_WIN32_NT, 5, 1, 8},
        {VER_PLATFORM_WIN32_NT, 5, 2, 9},
        {VER_PLATFORM_WIN32_NT, 2, 0, 0},
        {VER_PLATFORM_WIN32_NT, 0, 0, 10},
        {VER_PLATFORM_WIN32_NT, 6, 1, 10},
        {VER_PLATFORM_WIN32_NT, 10, 0, 10},
        {7, 10, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKvarnLog::osCodeFor(c.platform, c.major, c.minor), c.code)
            << c.platform << " " << c.major << "." << c.minor;
    }
    // Asks the running system, which therefore has to fall into the group that the table maps to
    // 10.
    EXPECT_EQ(CKvarnLog::osCode(), 10);
}

}  // namespace
}  // namespace kvarn::test
