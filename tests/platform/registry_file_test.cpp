// The registry file off Windows: reading the export format, and writes that keep the rest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/test_env.h"
#include "platform/platform.h"
#include "platform/posix/registry_source.h"
#include "posix_conditions.h"
#include "registry_query.h"

namespace {

using kvarn::test::readFile;
using kvarn::test::ScopedRegistry;
using kvarn::test::registry_query::Bytes;
using kvarn::test::registry_query::query;
using kvarn::test::registry_query::Read;
using kvarn::test::registry_query::text;

const std::string kKey = "Software\\Tarsk\\ScannerDriver\\Kvar\\Debug";

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> linesOf(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether every line of `before` appears in `after`, in the same order.
bool keepsLinesInOrder(const std::string& before, const std::string& after) {
    auto a = linesOf(before);
    auto b = linesOf(after);
    size_t j = 0;
    for (const auto& line : a) {
        while (j < b.size() && b[j] != line)
            ++j;
        if (j == b.size())
            return false;
        ++j;
    }
    return true;
}

const char* kSample =
    "Windows Registry Editor Version 5.00\n"
    "; written by hand\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]\n"
    "\"LogFlagKvarn\"=dword:0000000a\n"
    "\"LogDir\"=\"C:\\\\logs\\\\ \\\"quoted\\\"\"\n"
    "\"Empty\"=\"\"\n"
    "@=\"default text\"\n"
    "\"Button\"=hex:04,00,00,01\n"
    "\"Long\"=hex:00,01,02,03,\\\n"
    "  04,05,\\\n"
    "  06\n"
    "\"NoBytes\"=hex:\n"
    "\"Expand\"=hex(2):41,00\n"
    "; a comment between values\n"
    "\"Short\"=dword:1\n"
    "; end of Debug\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]\n"
    "\"Other\"=dword:00000001\n";

TEST(Registry, ReadsEveryValueFormOfTheExportFormat) {
    ScopedRegistry reg;
    writeText(reg.file(), kSample);
    struct Case {
        const char* name;
        DWORD type;
        Bytes data;
    };
    const Case cases[] = {
        {"LogFlagKvarn", REG_DWORD, {0x0a, 0, 0, 0}},
        {"LogDir", REG_SZ, text("C:\\logs\\ \"quoted\"")},
        {"Empty", REG_SZ, text("")},
        {"", REG_SZ, text("default text")},
        {nullptr, REG_SZ, text("default text")},
        {"Button", REG_BINARY, {4, 0, 0, 1}},
        {"Long", REG_BINARY, {0, 1, 2, 3, 4, 5, 6}},
        {"NoBytes", REG_BINARY, {}},
        {"Expand", 2, {0x41, 0}},
        {"Short", REG_DWORD, {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Read r = query(kKey, c.name);
        ASSERT_EQ(r.status, ERROR_SUCCESS) << (c.name ? c.name : "(null)");
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.data, c.data) << c.name;
    }
    // Other hives are not HKEY_LOCAL_MACHINE.
    EXPECT_EQ(query(kKey, "Other").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, HeadersLineEndingsAndCaseDoNotMatter) {
    ScopedRegistry reg;
    writeText(reg.file(),
              "REGEDIT4\r\n\r\n[hkey_local_machine\\SOFTWARE\\tarsk]\r\n"
              "\"MixedCase\"=DWORD:0000002A\r\n\"Hex\"=HEX:Ab,cD\r\n");
    Read r = query("Software\\Tarsk", "mixedcase");
    EXPECT_EQ(r.status, ERROR_SUCCESS);
    EXPECT_EQ(r.data, (Bytes{0x2a, 0, 0, 0}));
    EXPECT_EQ(query("software\\TARSK", "HEX").data, (Bytes{0xab, 0xcd}));
}

TEST(Registry, LinesThatDoNotParseAreSkippedAndTheRestCounts) {
    ScopedRegistry reg;
    writeText(reg.file(),
              "Windows Registry Editor Version 5.00\n"
              "[HKEY_LOCAL_MACHINE\\Good]\n"
              "\"Before\"=dword:00000001\n"
              "\"Broken\"=dword:zz\n"
              "\"Unterminated\"=\"text\n"
              "\"TooLong\"=dword:123456789\n"
              "\"BadHex\"=hex:0g,01\n"
              "garbage line = \"x\"\n"
              "\"Split\"=hex:01,\\\n"
              "[HKEY_LOCAL_MACHINE\\Good]\n"
              "\"After\"=dword:00000002\n"
              "[HKEY_LOCAL_MACHINE\\Broken\n"
              "\"Stray\"=dword:00000003\n"
              "[HKEY_LOCAL_MACHINE\\Later]\n"
              "\"Last\"=dword:00000004\n");
    EXPECT_EQ(query("Good", "Before").data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(query("Good", "After").data, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(query("Later", "Last").data, (Bytes{4, 0, 0, 0}));
    // A continuation that runs into a section line ends there.
    EXPECT_EQ(query("Good", "Split").data, (Bytes{1}));
    for (const char* name : {"Broken", "Unterminated", "TooLong", "BadHex"}) {
        EXPECT_EQ(query("Good", name).status, ERROR_FILE_NOT_FOUND) << name;
    }
    // A value under a broken section line belongs to no key, not to the one before.
    EXPECT_EQ(query("Good", "Stray").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, MissingFileIsAnEmptyRegistryAndTheFirstWriteCreatesIt) {
    ScopedRegistry reg;
    EXPECT_EQ(query(kKey, "LogFlagKvarn").status, ERROR_FILE_NOT_FOUND);
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(
        plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, 1u);  // created
    EXPECT_EQ(readFile(reg.file()),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\" +
                  kKey + "]\n");
    plat::RegCloseKey(h);
    ASSERT_EQ(
        plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\tarsk", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, 2u);  // a parent of a listed key exists already
    plat::RegCloseKey(h);
}

TEST(Registry, WriteKeepsEveryOtherLineAsItWas) {
    ScopedRegistry reg;
    writeText(reg.file(), std::string(kSample) + "unknown trailing line\n");
    reg.setDword(kKey, "logflagkvarn", 2);       // replaces the value in place
    reg.setString(kKey, "NewValue", "fresh");    // joins the existing section
    reg.setDword("Software\\Other", "Flag", 1);  // a new section at the end
    std::string after = readFile(reg.file());

    std::string expected = std::string(kSample) + "unknown trailing line\n";
    std::string oldLine = "\"LogFlagKvarn\"=dword:0000000a\n";
    expected.replace(expected.find(oldLine), oldLine.size(), "");
    EXPECT_TRUE(keepsLinesInOrder(expected, after)) << after;
    EXPECT_EQ(after.find("0000000a"), std::string::npos);
    // The new value sits after the key's last value, above the comment that follows it.
    EXPECT_NE(after.find("\"Short\"=dword:1\n\"NewValue\"=\"fresh\"\n; end of Debug\n"),
              std::string::npos);

    EXPECT_EQ(query(kKey, "LogFlagKvarn").data, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(query(kKey, "NewValue").data, text("fresh"));
    EXPECT_EQ(query("Software\\Other", "Flag").data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(query(kKey, "Long").data, (Bytes{0, 1, 2, 3, 4, 5, 6}));
}

TEST(Registry, WriteKeepsTheFilesModeAndSymbolicLink) {
    ScopedRegistry reg;
    const std::string real = reg.file() + ".real";
    writeText(real, "REGEDIT4\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink(real.c_str(), reg.file().c_str()), 0);
    reg.setDword(kKey, "Flag", 1);
    struct stat info {};
    ASSERT_EQ(lstat(reg.file().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_NE(readFile(real).find("\"Flag\"=dword:00000001"), std::string::npos);
}

TEST(Registry, DeleteRemovesEveryCopyOfTheValueOnly) {
    ScopedRegistry reg;
    writeText(reg.file(),
              "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=hex:01,\\\n  02\n\"W\"=dword:00000001\n"
              "[HKEY_LOCAL_MACHINE\\k]\n\"v\"=dword:00000002\n");
    EXPECT_EQ(query("K", "V").data, (Bytes{2, 0, 0, 0}));  // the last one counts
    HKEY h = nullptr;
    ASSERT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegDeleteValueA(h, "V"), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegDeleteValueA(h, "V"), ERROR_FILE_NOT_FOUND);
    plat::RegCloseKey(h);
    EXPECT_EQ(query("K", "V").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query("K", "W").data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(readFile(reg.file()),
              "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"W\"=dword:00000001\n[HKEY_LOCAL_MACHINE\\k]\n");
}

TEST(Registry, ReadsSeeTheFileAsItIsNow) {
    ScopedRegistry reg;
    const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:0000000";
    for (char digit : {'1', '2', '3'}) {
        // Same inode, size and modification time: only a fresh read tells the contents apart.
        writeText(reg.file(), head + digit + "\n");
        const timespec sameTimes[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, reg.file().c_str(), sameTimes, 0), 0);
        EXPECT_EQ(query("K", "V").data, (Bytes{static_cast<uint8_t>(digit - '0'), 0, 0, 0}));
    }
    // The file's location is looked up at every call.
    ScopedRegistry other;
    EXPECT_EQ(query("K", "V").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, ReadsRegistryEditorUnicodeFiles) {
    ScopedRegistry reg;
    std::string utf8 =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"
        "\"V\"=\"caf\xC3\xA9\"\r\n";
    std::string utf16 = "\xFF\xFE";
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c == 0xC3) {  // é
            utf16 += '\xE9';
            utf16 += '\0';
            ++i;
            continue;
        }
        utf16 += static_cast<char>(c);
        utf16 += '\0';
    }
    writeText(reg.file(), utf16);
    EXPECT_EQ(query("K", "V").data, text("caf\xC3\xA9"));
}

// UTF-16 LE with a byte-order mark, as the registry editor saves.
std::string utf16(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

TEST(Registry, DeletingAValueLeavesTheSameNameInOtherKeys) {
    ScopedRegistry reg;
    writeText(reg.file(),
              "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000001\n"
              "[HKEY_LOCAL_MACHINE\\L]\n\"V\"=dword:00000002\n"
              "[HKEY_LOCAL_MACHINE\\K\\Sub]\n\"V\"=dword:00000003\n");
    HKEY h = nullptr;
    ASSERT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegDeleteValueA(h, "V"), ERROR_SUCCESS);
    plat::RegCloseKey(h);
    EXPECT_EQ(query("K", "V").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query("L", "V").data, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(query("K\\Sub", "V").data, (Bytes{3, 0, 0, 0}));
}

TEST(Registry, WritesKeepTheFilesEncoding) {
    const std::u16string body =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"
        u"\"Old\"=\"caf\u00e9 \U0001F600\"\r\n";
    const std::u16string added = u"\"New\"=\"na\u00efve\"\r\n";
    struct Case {
        const char* what;
        std::string before;
        std::string after;  // the whole file once "New" is set
    };
    const Case cases[] = {
        {"UTF-16", utf16(body), utf16(body + added)},
        {"UTF-8 with a mark",
         "\xEF\xBB\xBFREGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"Old\"=\"\xC3\xA9\"\n",
         "\xEF\xBB\xBFREGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"Old\"=\"\xC3\xA9\"\n"
         "\"New\"=\"na\xC3\xAFve\"\n"},
        {"ASCII", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"Old\"=\"x\"\n",
         "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"Old\"=\"x\"\n\"New\"=\"na\xC3\xAFve\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRegistry reg;
        writeText(reg.file(), c.before);
        reg.setString("K", "New", "na\xC3\xAFve");
        EXPECT_EQ(readFile(reg.file()), c.after);
        EXPECT_EQ(query("K", "New").data, text("na\xC3\xAFve"));
    }

    // Text a UTF-16 file cannot hold as it is goes in as bytes, and reads back unchanged.
    ScopedRegistry reg;
    writeText(reg.file(), utf16(body));
    reg.setString("K", "Latin1", "caf\xE9");
    EXPECT_EQ(readFile(reg.file()).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(query("K", "Latin1").data, text("caf\xE9"));
    EXPECT_EQ(query("K", "Old").data, text("caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

std::vector<std::string> g_notices;

void takeNotice(const char* text) {
    g_notices.push_back(text);
}

// Points $KVARN_REGISTRY at `path`; the test's ScopedRegistry puts the variable back.
void useRegistry(const std::string& path) {
    ::setenv("KVARN_REGISTRY", path.c_str(), 1);
}

TEST(Registry, OnlyARegularFileOfBoundedSizeIsRead) {
    ScopedRegistry reg;
    kvarn::test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.reg");
    writeText(huge, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000001\n");
    std::filesystem::resize_file(huge, plat::posix::kRegistryFileLimit + 1);
    const std::string link = dir.file("link.reg");
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    const std::string socketPath = dir.file("socket");
    const kvarn::test::BoundSocket listener(socketPath);
    ASSERT_TRUE(listener.bound());
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {fifo, "not a regular file (a FIFO)"},   {"/dev/zero", "not a regular file (a device)"},
        {link, "not a regular file (a device)"}, {dir.str(), "not a regular file (a directory)"},
        {huge, "larger than 8388608 bytes"},     {socketPath, "not a regular file (a socket)"},
    };
    plat::posix::setRegistryNoticeSink(takeNotice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        g_notices.clear();
        useRegistry(c.path);
        EXPECT_EQ(plat::posix::readRegistryFile(c.path).reason, c.reason);
        // Read as an empty registry, told once however often it is read.
        EXPECT_EQ(query("K", "V").status, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(query("K", "V").status, ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(g_notices.size(), 1u);
        EXPECT_EQ(g_notices[0], "registry file " + c.path + " refused, " + c.reason +
                                    "; it reads as an empty registry");
        // A write fails and leaves the file as it was, with no lock file beside it.
        HKEY h = nullptr;
        EXPECT_EQ(plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "K", 0, nullptr, 0, KEY_ALL_ACCESS,
                                        nullptr, &h, nullptr),
                  1009);
        EXPECT_FALSE(std::filesystem::exists(c.path + ".lock"));
        EXPECT_EQ(g_notices.size(), 1u);
    }
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(std::filesystem::file_size(huge), plat::posix::kRegistryFileLimit + 1);

    // A usable registry in between: the next refusal is told again.
    useRegistry(reg.file());
    reg.setDword("K", "V", 7);
    EXPECT_EQ(query("K", "V").data, (Bytes{7, 0, 0, 0}));
    g_notices.clear();
    useRegistry(fifo);
    query("K", "V");
    EXPECT_EQ(g_notices.size(), 1u);
    plat::posix::removeRegistryNoticeSink(takeNotice);
}

TEST(Registry, AnUnchangedFileIsParsedOnce) {
    ScopedRegistry reg;
    const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:0000000";
    writeText(reg.file(), head + "1\n");
    const unsigned long long before = plat::posix::registryParseCount();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(query("K", "V").data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(plat::posix::registryParseCount() - before, 1u);

    // What a write leaves is known without parsing the file again.
    reg.setDword("K", "W", 3);
    const unsigned long long afterWrite = plat::posix::registryParseCount();
    EXPECT_EQ(query("K", "W").data, (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(query("K", "V").data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(plat::posix::registryParseCount(), afterWrite);
}

TEST(Registry, AWriteThatWouldOutgrowTheFileLimitFailsAndKeepsTheFile) {
    ScopedRegistry reg;
    reg.setDword("K", "Keep", 1);
    // A string value is one line of its own: the file grows by one byte per character.
    reg.setString("K", "Big", "x");
    const size_t withOne = std::filesystem::file_size(reg.file());
    const size_t fits = plat::posix::kRegistryFileLimit - withOne + 1;
    struct Case {
        size_t characters;
        LSTATUS status;
    };
    const Case cases[] = {{fits + 1, ERROR_OUTOFMEMORY}, {fits, ERROR_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        const std::string before = readFile(reg.file());
        const std::string value(c.characters, 'y');
        HKEY h = nullptr;
        ASSERT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &h),
                  ERROR_SUCCESS);
        const auto* data = reinterpret_cast<const BYTE*>(value.c_str());
        EXPECT_EQ(plat::RegSetValueExA(h, "Big", 0, REG_SZ, data, DWORD(value.size() + 1)),
                  c.status);
        plat::RegCloseKey(h);
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(std::filesystem::file_size(reg.file()), plat::posix::kRegistryFileLimit);
            EXPECT_TRUE(query("K", "Big").data == text(value));
        } else {
            EXPECT_TRUE(readFile(reg.file()) == before);
        }
        EXPECT_EQ(query("K", "Keep").data, (Bytes{1, 0, 0, 0}));
    }
}

LSTATUS setDword(const char* key, const char* name, DWORD value) {
    HKEY h = nullptr;
    LSTATUS status = plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &h, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = plat::RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                  sizeof value);
    plat::RegCloseKey(h);
    return status;
}

TEST(Registry, AFileOrFolderThatCannotBeUsedReadsAsEmptyAndRefusesWrites) {
    constexpr const char* kUnderTheFile = "<the file>/registry.reg";
    struct Case {
        const char* what;
        mode_t fileMode;
        mode_t folderMode;
        bool lockFile;          // "<file>.lock" is there from an earlier write
        const char* elsewhere;  // the registry is another path than the file
        rlim_t sizeLimit;       // of the files the write makes; 0: none
        bool readable;          // the value written before reads back
        LSTATUS writeStatus;
    };
    const Case cases[] = {
        {"file not readable", 0200, 0700, true, nullptr, 0, false, ERROR_ACCESS_DENIED},
        {"folder not writable, no lock file", 0600, 0500, false, nullptr, 0, true,
         ERROR_ACCESS_DENIED},
        {"folder not writable, lock file there", 0600, 0500, true, nullptr, 0, true,
         ERROR_ACCESS_DENIED},
        {"path under a regular file", 0600, 0700, true, kUnderTheFile, 0, false,
         ERROR_PATH_NOT_FOUND},
        // Reading it from its start fails (EIO); proc makes no lock file beside it (ENOENT).
        {"a regular file whose reading fails", 0600, 0700, true, "/proc/self/mem", 0, false,
         ERROR_FILE_NOT_FOUND},
        {"the file size limit stops the write", 0600, 0700, true, nullptr, 16, true,
         ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRegistry reg;
        reg.setDword("K", "V", 1);
        const std::filesystem::path file = reg.file();
        const std::filesystem::path folder = file.parent_path();
        if (!c.lockFile)
            std::filesystem::remove(file.string() + ".lock");
        if (c.elsewhere == kUnderTheFile)
            useRegistry((file / "registry.reg").string());
        else if (c.elsewhere)
            useRegistry(c.elsewhere);
        const std::string before = readFile(file);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        {
            kvarn::test::FileModesApply modes;
            const bool byModes = c.fileMode != 0600 || c.folderMode != 0700;
            if (byModes && !modes.modesCount()) {
                ::chmod(folder.c_str(), 0700);
                continue;  // root that cannot give up its file access override
            }
            EXPECT_EQ(query("K", "V").status, c.readable ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
            {
                std::optional<kvarn::test::FileSizeLimit> limit;
                if (c.sizeLimit)
                    limit.emplace(c.sizeLimit);
                EXPECT_EQ(setDword("K", "W", 2), c.writeStatus);
            }
            EXPECT_EQ(query("K", "V").status, c.readable ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        }
        ::chmod(folder.c_str(), 0700);
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(readFile(file), before);
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator()),
                  c.lockFile ? 2 : 1);
        // Once the file can be used again, the next write goes in.
        useRegistry(file.string());
        EXPECT_EQ(setDword("K", "W", 3), ERROR_SUCCESS);
        EXPECT_EQ(query("K", "V").data, (Bytes{1, 0, 0, 0}));
        EXPECT_EQ(query("K", "W").data, (Bytes{3, 0, 0, 0}));
    }
}

// A signal the program handles, arriving while a write waits for another writer's lock, does not
// fail the write.
TEST(Registry, AWriteWaitingForTheLockGoesOnAfterASignal) {
    ScopedRegistry reg;
    reg.setDword("K", "V", 1);
    int held = ::open((reg.file() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    kvarn::test::InterruptingSignal signal;
    std::atomic<pid_t> writerId{0};
    LSTATUS status = ERROR_GEN_FAILURE;
    std::thread writer([&] {
        writerId = kvarn::test::threadId();
        status = setDword("K", "W", 2);
    });
    while (writerId == 0)
        std::this_thread::yield();
    // Interrupted in its wait, the write waits again; only then is the lock let go.
    kvarn::test::sleepsIn(writerId, SYS_flock);
    signal.interrupt(writer.native_handle());
    kvarn::test::sleepsIn(writerId, SYS_flock);
    ::close(held);
    writer.join();
    EXPECT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(query("K", "W").data, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(query("K", "V").data, (Bytes{1, 0, 0, 0}));
}

TEST(Registry, NamesTheFileCannotHoldAreRefusedWithoutAWrite) {
    const std::string utf16File = utf16(
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"
        u"\"Old\"=dword:00000001\r\n");
    const std::string asciiFile = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"Old\"=dword:00000001\n";
    struct Case {
        const char* what;
        const std::string* file;
        std::string name;
        LSTATUS status;
    };
    const Case cases[] = {
        {"a line break", &asciiFile, "a\nb", ERROR_INVALID_PARAMETER},
        {"a line break", &utf16File, "a\nb", ERROR_INVALID_PARAMETER},
        // A UTF-16 file holds UTF-8 names only.
        {"a cut sequence", &utf16File, "a\xC3", ERROR_INVALID_PARAMETER},
        {"a lead byte without its follower", &utf16File, "\xC3(", ERROR_INVALID_PARAMETER},
        {"a follower without a lead byte", &utf16File, "\x80", ERROR_INVALID_PARAMETER},
        {"an overlong form", &utf16File, "\xE0\x80\xAF", ERROR_INVALID_PARAMETER},
        {"an overlong four-byte form", &utf16File, "\xF0\x8F\xBF\xBF", ERROR_INVALID_PARAMETER},
        {"a surrogate", &utf16File, "\xED\xA0\x80", ERROR_INVALID_PARAMETER},
        {"past U+10FFFF", &utf16File, "\xF4\x90\x80\x80", ERROR_INVALID_PARAMETER},
        {"well-formed UTF-8", &utf16File, "caf\xC3\xA9 \xF0\x9F\x98\x80", ERROR_SUCCESS},
        {"Latin-1 in an ASCII file", &asciiFile, "caf\xE9", ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRegistry reg;
        writeText(reg.file(), *c.file);
        ASSERT_EQ(query("K", "Old").data, (Bytes{1, 0, 0, 0}));
        const unsigned long long parses = plat::posix::registryParseCount();
        // As a value's name and as a key's.
        EXPECT_EQ(setDword("K", c.name.c_str(), 2), c.status);
        const std::string key = "K\\" + c.name;
        EXPECT_EQ(setDword(key.c_str(), "V", 3), c.status);
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(query("K", c.name.c_str()).data, (Bytes{2, 0, 0, 0}));
            EXPECT_EQ(query(key, "V").data, (Bytes{3, 0, 0, 0}));
            continue;
        }
        EXPECT_EQ(readFile(reg.file()), *c.file);
        EXPECT_EQ(query("K", "Old").data, (Bytes{1, 0, 0, 0}));
        // A refused change leaves the parsed file as it was: nothing is parsed again.
        EXPECT_EQ(plat::posix::registryParseCount(), parses);
    }
}

TEST(Registry, SectionAndContinuationLinesEndWhereTheFormatSays) {
    ScopedRegistry reg;
    writeText(reg.file(),
              "REGEDIT4\n"
              "[HKEY_LOCAL_MACHINE]\n"
              "\"AtTheRoot\"=dword:00000001\n"
              "[HKEY_LOCAL_MACHINE\\K]\n"
              "\"Split\"=hex:01,02,\\\n"
              "\n"
              "\"After\"=dword:00000002\n"
              "[HKEY_LOCAL_MACHINEX\\K]\n"
              "\"Elsewhere\"=dword:00000003\n");
    EXPECT_EQ(query("", "AtTheRoot").data, (Bytes{1, 0, 0, 0}));
    // A continuation that runs into a blank line ends there.
    EXPECT_EQ(query("K", "Split").data, (Bytes{1, 2}));
    EXPECT_EQ(query("K", "After").data, (Bytes{2, 0, 0, 0}));
    // Only the hive's own name opens a section of it.
    EXPECT_EQ(query("K", "Elsewhere").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query("X\\K", "Elsewhere").status, ERROR_FILE_NOT_FOUND);
}

}  // namespace
