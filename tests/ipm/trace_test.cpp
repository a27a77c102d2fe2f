/*
 * Compares the text log, the raw record and the raw dumps with the text and bytes expected of
 * them. A test puts switches, folder and dump counters in the registry, starts the log or the raw
 * record, calls the trace functions and reads the files back. The trace keeps its state between
 * calls, so the fixture resets it before and after each test. What follows a header is compared
 * apart from it, by a length taken right after the start.
 */
#include "ipm/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ipm/kit/trace_text.h"
#include "kit/test_env.h"

namespace {

using kvarn::ipm::RawDumpName;
using kvarn::test::isTimeStamp;
using kvarn::test::kDebugKey;
using kvarn::test::kTraceRule;
using kvarn::test::lines;
using kvarn::test::readFile;
using kvarn::test::readTextFile;

// Holds one DWORD per dump kind, named after the stem of the dump's file: IpmLinear = 12 makes the
// next file IpmLinear0012.raw.
const std::string kCounterKey = kDebugKey + "\\IPM";

// TearDown runs before the members are destroyed, so the trace is reset while the folder and the
// registry values still exist. SetUp starts no log, because several tests need the flags off or
// set them themselves.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kvarn::ipm::resetTrace();
        registry.setString(kDebugKey, "LogDir", folder.str());
    }
    void TearDown() override { kvarn::ipm::resetTrace(); }

    // The flag must be in the registry before logStart, which returns 0 without it.
    void startLog() {
        registry.setDword(kDebugKey, "LogFlagIPM", 1);
        ASSERT_EQ(kvarn::ipm::logStart("KvarnIPMLog.txt", "Kvar"), 1);
        // Measured, not fixed: the header holds the folder's path and a time stamp.
        headerLength = logText().size();
    }
    void startRaw() {
        registry.setDword(kDebugKey, "RawFlagIPM", 1);
        ASSERT_EQ(kvarn::ipm::rawStart("KvarnIPMRaw.txt", "Kvar"), 1);
        rawHeaderLength = rawText().size();
    }
    std::string logText() const { return readTextFile(folder.file("KvarnIPMLog.txt")); }
    std::string rawText() const { return readTextFile(folder.file("KvarnIPMRaw.txt")); }
    // What the trace wrote after the header.
    std::string traced() const { return logText().substr(headerLength); }
    std::string recorded() const { return rawText().substr(rawHeaderLength); }
    // The spelling the trace itself uses, joined with a backslash, for comparing names;
    // folder.file() gives the path for opening the same file.
    std::string dumpPath(const char* file) const { return folder.str() + "\\" + file; }

    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    size_t headerLength = 0;
    size_t rawHeaderLength = 0;
};

TEST_F(TraceTest, LogPathIsTheFolderABackslashAndTheFileWithOrWithoutTrailingBackslash) {
    for (const std::string& dir : {folder.str(), folder.str() + "\\"}) {
        // Without the reset, the second pass could see the path built from the first LogDir. That
        // pass ends LogDir with a backslash, which must not be doubled.
        kvarn::ipm::resetTrace();
        registry.setString(kDebugKey, "LogDir", dir);
        registry.setDword(kDebugKey, "LogFlagIPM", 1);
        kvarn::ipm::logStart("KvarnIPMLog.txt", "Kvar");
        EXPECT_EQ(std::string(kvarn::ipm::traceLogPath()), folder.str() + "\\KvarnIPMLog.txt");
    }
}

TEST_F(TraceTest, HeaderIsRulePathTimeStampRule) {
    startLog();
    const std::string path = kvarn::ipm::traceLogPath();
    const auto header = lines(logText());
    ASSERT_EQ(header.size(), 4u);
    EXPECT_EQ(header[0], kTraceRule);
    EXPECT_EQ(header[1], path + " Log File");
    EXPECT_TRUE(isTimeStamp(header[2])) << header[2];
    EXPECT_EQ(header[3], kTraceRule);
}

TEST_F(TraceTest, StartNeedsBothNamesAndTheRegistry) {
    EXPECT_EQ(kvarn::ipm::logStart("", "Kvar"), 0);
    EXPECT_EQ(kvarn::ipm::logStart("KvarnIPMLog.txt", ""), 0);
    EXPECT_EQ(kvarn::ipm::logStart(nullptr, "Kvar"), 0);
    EXPECT_EQ(kvarn::ipm::rawStart("KvarnIPMRaw.txt", nullptr), 0);
    // LogDir set but no flag: not switched on, nothing written.
    EXPECT_EQ(kvarn::ipm::logStart("KvarnIPMLog.txt", "Kvar"), 0);
    EXPECT_EQ(kvarn::ipm::rawStart("KvarnIPMRaw.txt", "Kvar"), 0);
    // Flag without LogDir: not switched on either.
    registry.remove(kDebugKey, "LogDir");
    registry.setDword(kDebugKey, "LogFlagIPM", 1);
    EXPECT_EQ(kvarn::ipm::logStart("KvarnIPMLog.txt", "Kvar"), 0);
    // After a refused start the trace is still off, so these calls must create no file.
    kvarn::ipm::traceEntry("CIpmX::initialize()");
    kvarn::ipm::traceResult(S_OK);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(TraceTest, LogOffWritesNothingAndKeepsNoIndentation) {
    registry.setDword(kDebugKey, "LogFlagIPM", 0);
    kvarn::ipm::logStart("KvarnIPMLog.txt", "Kvar");
    kvarn::ipm::traceEntry("CIpmX::initialize()");
    kvarn::ipm::traceParam("nLine = %d", 5);
    kvarn::ipm::traceValue(5);
    kvarn::ipm::traceReturn();
    kvarn::ipm::writeEndMarkers();
    // An entry normally moves the indentation by 2. With the log off it must stay at 0, or a log
    // started later would begin indented.
    EXPECT_EQ(kvarn::ipm::traceIndentation(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// An entry at indentation 0 writes a blank line first, then its name, and moves to 2; the nested
// entry is written at 2 without a blank line and moves to 4. Return( 7 ) is written at 4 and steps
// back to 2, the next result at 2 and back to 0. So the null entry opens a new block.
TEST_F(TraceTest, EntryOpensABlockAndResultsStandOneStepRight) {
    startLog();
    kvarn::ipm::traceEntry("CIpmA::getLinesData()");
    kvarn::ipm::traceParam("nLine = %d", 3);
    kvarn::ipm::traceParam("*pImageBuffer = 0x%08x", 0x1234abcdu);
    kvarn::ipm::traceEntry("CIpmB::getImageHeight()");
    // traceValue and traceResult hand back their argument, so a caller can trace and return in one
    // statement.
    EXPECT_EQ(kvarn::ipm::traceValue(7), 7u);
    EXPECT_EQ(kvarn::ipm::traceResult(E_FAIL), E_FAIL);
    kvarn::ipm::traceEntry(nullptr);
    kvarn::ipm::traceReturn();
    EXPECT_EQ(traced(),
              " \n"
              "CIpmA::getLinesData()\n"
              "  nLine = 3\n"
              "  *pImageBuffer = 0x1234abcd\n"
              "  CIpmB::getImageHeight()\n"
              "    Return( 7 )\n"
              "  Return( unKnown Error [2147500037] )\n"
              " \n"
              "psz = NULL !!\n"
              "  Return()\n");
}

TEST_F(TraceTest, ALineIsCutToItsBuffer) {
    startLog();
    kvarn::ipm::traceEntry("CIpmX::setParameters()");
    // The 14 is two spaces of indentation plus the 12 characters of "*filename = ", which leaves
    // 1009 of the 2000 letters.
    kvarn::ipm::traceParam("*filename = %s", std::string(2000, 'n').c_str());
    // 1024 bytes with the terminator: the indentation, "*filename = " and the start of the name.
    EXPECT_EQ(lines(traced()).back(), "  *filename = " + std::string(1023 - 14, 'n'));
}

TEST_F(TraceTest, ResultTexts) {
    startLog();
    const struct {
        HRESULT code;
        const char* text;
    } cases[] = {
        {S_OK, "  Return( S_OK )"},
        {1, "  Return( unKnown Error [1] )"},  // a success code other than S_OK
        {E_OUTOFMEMORY, "  Return( unKnown Error [2147942414] )"},
        {HFILE_ERROR, "  Return( unKnown Error [4294967295] )"},
    };
    // Each entry is closed by its result, so every pass starts at indentation 0 and the result
    // stands at 2. Codes print as unsigned decimals: HFILE_ERROR, which is -1, gives 4294967295.
    for (const auto& c : cases) {
        kvarn::ipm::traceEntry("CIpmX::initialize()");
        kvarn::ipm::traceResult(c.code);
        EXPECT_EQ(lines(traced()).back(), c.text);
    }
}

TEST_F(TraceTest, IndentationStopsAtSixtyTwoSpaces) {
    startLog();
    for (int i = 0; i < 40; ++i)
        kvarn::ipm::traceEntry("CIpmX::initialize()");
    EXPECT_EQ(kvarn::ipm::traceIndentation(), 62u);
    kvarn::ipm::traceReturn();
    const auto written = lines(traced());
    ASSERT_EQ(written.size(), 42u);  // the block's blank line, 40 entries, one return
    for (size_t i = 0; i < 40; ++i) {
        // Entry i stands at 2 * i until i = 31 reaches 62; entries 31 to 39 share that depth. The
        // blank line takes index 0, hence i + 1.
        const size_t depth = std::min<size_t>(2 * i, 62);
        EXPECT_EQ(written[i + 1], std::string(depth, ' ') + "CIpmX::initialize()") << i;
    }
    EXPECT_EQ(written.back(), std::string(62, ' ') + "Return()");
    // Entries beyond the stop are not remembered: the return is written at 62 and steps to 60,
    // although 40 entries are open.
    EXPECT_EQ(kvarn::ipm::traceIndentation(), 60u);
}

TEST_F(TraceTest, EndMarkersCloseBothFiles) {
    startLog();
    startRaw();
    // One call ends both files, each with a block shaped like its header: rule, path, time stamp,
    // rule.
    kvarn::ipm::writeEndMarkers();
    const auto log = lines(traced());
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], kTraceRule);
    EXPECT_EQ(log[1], std::string(kvarn::ipm::traceLogPath()) + " Log File End");
    EXPECT_TRUE(isTimeStamp(log[2]));
    EXPECT_EQ(log[3], kTraceRule);
    const auto raw = lines(recorded());
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(raw[1], std::string(kvarn::ipm::traceRawRecordPath()) + " Raw File End");
}

TEST_F(TraceTest, DumpIsNamedFromTheCounterRecordedAndStartsEmpty) {
    startRaw();
    registry.setDword(kCounterKey, "IpmLinear", 12);
    { std::ofstream(folder.file("IpmLinear0012.raw")) << "left from before"; }
    RawDumpName name;
    // The buffer size is recorded as passed and not worked out from width and height: 10 x 3
    // stands beside 12.
    kvarn::ipm::registerRawDump(kvarn::ipm::kDumpLinear, "CIpmLinear::", 10, 3, 12, name);
    EXPECT_EQ(std::string(name.text), dumpPath("IpmLinear0012.raw"));
    EXPECT_EQ(recorded(), "Filename : " + dumpPath("IpmLinear0012.raw") +
                              "\n  CIpmLinear::\n    width = 10, height = 3, buffersize = 12\n");
    // Registering deletes the old file of that name but creates none; the file appears with the
    // first append.
    EXPECT_FALSE(std::filesystem::exists(folder.file("IpmLinear0012.raw")));
    // The counter moves on at registration, before a byte is dumped. These are the little-endian
    // bytes of 13.
    EXPECT_EQ(registry.get(kCounterKey, "IpmLinear"), (std::vector<uint8_t>{13, 0, 0, 0}));

    kvarn::ipm::appendRawDump(name, "abc", 3);
    // A zero byte, a line feed and a carriage return must arrive unchanged, so the length counts,
    // not a terminator, and line ends are not translated.
    kvarn::ipm::appendRawDump(name, "\0\n\r", 3);
    EXPECT_EQ(readFile(folder.file("IpmLinear0012.raw")), std::string("abc\0\n\r", 6));
}

// The number has four digits, so 9999 is the last one. It is still used for this dump, and the
// stored counter goes to 1 rather than 0, because a counter of 0 gives no dump.
TEST_F(TraceTest, CounterNineThousandNineHundredNinetyNineWrapsToOne) {
    startRaw();
    registry.setDword(kCounterKey, "IpmTableLookup", 9999);
    RawDumpName name;
    kvarn::ipm::registerRawDump(kvarn::ipm::kDumpTableLookup, "CIpmTableLookup::", 1, 1, 1, name);
    EXPECT_EQ(std::string(name.text), dumpPath("IpmTableLookup9999.raw"));
    EXPECT_EQ(registry.get(kCounterKey, "IpmTableLookup"), (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(TraceTest, NoCounterOrNoKindGivesNoDump) {
    startRaw();
    registry.setDword(kCounterKey, "IpmVoid", 0);
    // The last two values lie outside the kinds, one past the end and one below zero, and must
    // give an empty name too.
    const int kinds[] = {kvarn::ipm::kDumpAverage /* missing */, kvarn::ipm::kDumpVoid /* 0 */,
                         kvarn::ipm::kRawDumpKindCount, -1};
    for (int kind : kinds) {
        RawDumpName name;
        // The old text shows that registerRawDump clears the name when it gives no dump, instead
        // of leaving it for appendRawDump to write to.
        std::snprintf(name.text, sizeof name.text, "stale");
        kvarn::ipm::registerRawDump(kind, "CIpmX::", 1, 1, 1, name);
        EXPECT_TRUE(name.empty()) << kind;
        kvarn::ipm::appendRawDump(name, "abc", 3);
    }
    EXPECT_EQ(recorded(), "");
    // The one file is the raw record made by startRaw.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST_F(TraceTest, RawOffRegistersAndAppendsNothing) {
    registry.setDword(kCounterKey, "IpmLinear", 5);
    RawDumpName name;
    kvarn::ipm::registerRawDump(kvarn::ipm::kDumpLinear, "CIpmLinear::", 1, 1, 1, name);
    EXPECT_TRUE(name.empty());
    // A usable counter is not enough without a started raw record, and no number is used up.
    EXPECT_EQ(registry.get(kCounterKey, "IpmLinear"), (std::vector<uint8_t>{5, 0, 0, 0}));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The dump's path would take 250 + 1 + 22 = 273 characters. A cut name could point to another
// file, so the name must come back empty. The temporary folder's own path must not exceed 249
// characters, or the unsigned subtraction below wraps around.
TEST_F(TraceTest, DumpNameThatDoesNotFitIsNotCut) {
    // A folder of 250 characters leaves no room for "IpmTableLookup0001.raw".
    const std::string deep = folder.str() + "\\" + std::string(249 - folder.str().size(), 'd');
    registry.setString(kDebugKey, "LogDir", deep);
    registry.setDword(kDebugKey, "RawFlagIPM", 1);
    kvarn::ipm::rawStart("r.txt", "Kvar");
    registry.setDword(kCounterKey, "IpmTableLookup", 1);
    RawDumpName name;
    kvarn::ipm::registerRawDump(kvarn::ipm::kDumpTableLookup, "CIpmTableLookup::", 1, 1, 1, name);
    EXPECT_TRUE(name.empty());
}

}  // namespace
