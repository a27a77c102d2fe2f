// The registry through the plat::Reg* calls: the query rules, keys, and values of every type.
// Off Windows the values land in the registry file, whose format registry_file_test.cpp covers.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/test_env.h"
#include "platform/platform.h"
#include "registry_query.h"

namespace {

using kvarn::test::kDebugKey;
using kvarn::test::readFile;
using kvarn::test::ScopedRegistry;
using kvarn::test::registry_query::Bytes;
using kvarn::test::registry_query::query;
using kvarn::test::registry_query::Read;
using kvarn::test::registry_query::text;

// Checks the plat::Reg* calls by what a caller can see: status codes, reported sizes and types,
// dispositions, and bytes read back. Each test makes a ScopedRegistry first, then puts values or
// keys in through it or through the calls themselves. Results are often read back with query,
// which opens a handle of its own, so they show what was stored and not what one handle remembers.
constexpr DWORD kCreatedNewKey = 1;
constexpr DWORD kOpenedExistingKey = 2;

TEST(Registry, QueryFollowsTheWindowsBufferRules) {
    ScopedRegistry reg;
    // Stored as four little-endian bytes, 0a 00 00 00, which is why the later checks look for 0x0a
    // in the first byte.
    reg.setDword(kDebugKey, "LogFlagKvarn", 0x0a);
    reg.setBinary(kDebugKey, "Long", {0, 1, 2, 3, 4, 5, 6});
    reg.setBinary(kDebugKey, "Button", {4, 0, 0, 1});
    HKEY h = nullptr;
    ASSERT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDebugKey.c_str(), 0, KEY_READ, &h),
              ERROR_SUCCESS);
    DWORD type = 0;
    // With no data buffer the call only reports: size goes from 0 to 7 for the seven bytes of
    // "Long", and the status is success, not ERROR_MORE_DATA.
    DWORD size = 0;
    EXPECT_EQ(plat::RegQueryValueExA(h, "Long", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(type, REG_BINARY);

    BYTE small[3] = {9, 9, 9};
    // The size is read and written by the call: room in the buffer going in, length of the value
    // coming out. It still holds 7 here, so it must be set to 3 again, or the call would believe
    // that small has room for the whole value.
    size = sizeof small;
    EXPECT_EQ(plat::RegQueryValueExA(h, "Long", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);

    BYTE exact[4] = {};
    size = sizeof exact;
    // The type pointer may be null when the caller does not want the type.
    EXPECT_EQ(plat::RegQueryValueExA(h, "LogFlagKvarn", nullptr, nullptr, exact, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(exact[0], 0x0a);

    size = sizeof exact;
    EXPECT_EQ(plat::RegQueryValueExA(h, "Missing", nullptr, &type, exact, &size),
              ERROR_FILE_NOT_FOUND);
    // A data buffer without a size is refused, because the call could not know how much room there
    // is.
    EXPECT_EQ(plat::RegQueryValueExA(h, "LogFlagKvarn", nullptr, &type, exact, nullptr),
              ERROR_INVALID_PARAMETER);
    // A wrong type is reported as it is; the caller decides.
    size = sizeof exact;
    EXPECT_EQ(plat::RegQueryValueExA(h, "Button", nullptr, &type, exact, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);

    // Opened for reading only: no writes.
    DWORD one = 1;
    EXPECT_EQ(
        plat::RegSetValueExA(h, "LogFlagKvarn", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegCloseKey(h), ERROR_SUCCESS);
    // No key is opened between the two closes, so the old value cannot have been given to a new
    // handle, and the second close must fail.
    EXPECT_EQ(plat::RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat::RegQueryValueExA(h, "LogFlagKvarn", nullptr, &type, nullptr, &size),
              ERROR_INVALID_HANDLE);
    // Reads through a fresh handle and shows that the denied write of 1 left the old value in
    // place.
    EXPECT_EQ(query(kDebugKey, "LogFlagKvarn").data, (Bytes{0x0a, 0, 0, 0}));
}

TEST(Registry, KeysExistWhenCreatedOrWhenASubkeyIsAndOpenRelative) {
    ScopedRegistry reg;
    // This is the one write of the test. It brings the debug key into being, and with it the
    // parents that are opened below.
    reg.setDword(kDebugKey, "MixedCase", 42);
    HKEY tarsk = nullptr;
    ASSERT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarsk", 0, KEY_READ, &tarsk),
              ERROR_SUCCESS);
    HKEY debug = nullptr;
    // The path is relative to the open Tarsk key and must not repeat the part above it.
    ASSERT_EQ(plat::RegOpenKeyExA(tarsk, "scannerdriver\\KVAR\\Debug", 0, KEY_READ, &debug),
              ERROR_SUCCESS);
    // Names of keys and values are compared without case.
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(plat::RegQueryValueExA(debug, "mixedCASE", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 42u);
    // Starts as a value other than null, so the null check after the failed open proves that the
    // call itself cleared the handle.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(plat::RegOpenKeyExA(tarsk, "ScannerDriver\\Kvar\\Stub", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    // "Software\Tar" is a prefix of an existing key's name, not a key.
    EXPECT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tar", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    // The address of a local variable is neither a predefined root nor a handle that an open call
    // gave out.
    int notAKey = 0;
    EXPECT_EQ(
        plat::RegOpenKeyExA(reinterpret_cast<HKEY>(&notAKey), "Software", 0, KEY_READ, &missing),
        ERROR_INVALID_HANDLE);
    plat::RegCloseKey(debug);
    plat::RegCloseKey(tarsk);
}

TEST(Registry, CreateTellsANewKeyFromAnExistingOne) {
    ScopedRegistry reg;
    struct Case {
        const char* key;
        DWORD disposition;
    };
    // The rows share one registry and depend on their order: the first creates the Debug key and
    // its parents, the second finds it again in other letter case, the third finds a parent, and
    // the fourth adds a sibling under the same parent.
    const Case cases[] = {
        {"Software\\Tarsk\\ScannerDriver\\Kvar\\Debug", kCreatedNewKey},
        {"software\\TARSK\\scannerdriver\\kvar\\debug", kOpenedExistingKey},
        {"Software\\Tarsk", kOpenedExistingKey},  // a parent of a created key exists already
        {"Software\\Tarsk\\ScannerDriver\\Kvar\\Stub", kCreatedNewKey},
    };
    for (const auto& c : cases) {
        HKEY h = nullptr;
        // Zero is neither of the expected answers, so a call that leaves the disposition unset
        // fails the check.
        DWORD disposition = 0;
        ASSERT_EQ(
            plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &h, &disposition),
            ERROR_SUCCESS)
            << c.key;
        EXPECT_EQ(disposition, c.disposition) << c.key;
        plat::RegCloseKey(h);
    }
    // Created keys can be opened, with nothing in them.
    EXPECT_EQ(query("Software\\Tarsk\\ScannerDriver\\Kvar\\Stub", "Any").status,
              ERROR_FILE_NOT_FOUND);
    // The query above would give the same status if the key itself were missing, since it returns
    // the status of a failed open. This open tells the two cases apart.
    HKEY stub = nullptr;
    EXPECT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tarsk\\ScannerDriver\\Kvar\\Stub",
                                  0, KEY_READ, &stub),
              ERROR_SUCCESS);
    plat::RegCloseKey(stub);
}

TEST(Registry, WritesRoundTripEveryTypeAndLength) {
    ScopedRegistry reg;
    Bytes big(10000);
    // The cast keeps the low byte: index 37 gives 259, stored as 3. As 7 and 256 share no factor,
    // each byte value turns up once in every 256 bytes.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    const std::string longText(5000, 'x');
    struct Case {
        const char* name;
        DWORD type;
        Bytes data;
    };
    // Type and bytes need not agree: a string without a terminator and a two-byte REG_DWORD must
    // come back just as written, with nothing padded or cut. The names include the empty one and
    // one with quotes and a backslash, the characters a text format has to escape.
    const std::vector<Case> cases = {
        {"Dword", REG_DWORD, {1, 2, 3, 4}},
        {"Text", REG_SZ, text("a \"quoted\" C:\\path\\")},
        {"Long text", REG_SZ, text(longText)},
        {"NoTerminator", REG_SZ, {'a', 'b'}},
        {"TwoLines", REG_SZ, text("one\ntwo")},
        {"Binary", REG_BINARY, big},
        {"EmptyBinary", REG_BINARY, {}},
        {"ShortDword", REG_DWORD, {1, 2}},
        {"Multi", 7, {'a', 0, 'b', 0, 0}},
        {"", REG_SZ, text("default")},
        {"Name \"with\" \\ marks", REG_DWORD, {9, 0, 0, 0}},
    };
    HKEY h = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDebugKey.c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // All values are written before the first is read, so one that spoils a neighbour shows up in
    // the second loop.
    for (const auto& c : cases) {
        EXPECT_EQ(plat::RegSetValueExA(h, c.name, 0, c.type, c.data.data(),
                                       static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
    }
    plat::RegCloseKey(h);
    for (const auto& c : cases) {
        Read r = query(kDebugKey, c.name);
        ASSERT_EQ(r.status, ERROR_SUCCESS) << c.name;
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.data, c.data) << c.name;
    }
    // The default value answers to a null name as well as to "".
    EXPECT_EQ(query(kDebugKey, nullptr).data, text("default"));
#ifndef _WIN32
    // Wide values are wrapped into continuation lines like the registry editor's.
    std::istringstream file(readFile(reg.file()));
    for (std::string line; std::getline(file, line);) {
        // The long string is exempt because it stays on one line. The others, the 10000-byte
        // binary among them, must keep to 81 characters a line.
        if (line.find("Long text") == std::string::npos) {
            EXPECT_LT(line.size(), 82u);
        }
    }
#endif
}

TEST(Registry, DeleteRemovesTheValueOnly) {
    ScopedRegistry reg;
    reg.setBinary(kDebugKey, "V", {1, 2});
    reg.setDword(kDebugKey, "W", 1);
    HKEY h = nullptr;
    ASSERT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDebugKey.c_str(), 0, KEY_ALL_ACCESS, &h),
              ERROR_SUCCESS);
    // The value was stored as "V", so this also shows that deletion ignores case. The next call
    // then finds nothing under either spelling.
    EXPECT_EQ(plat::RegDeleteValueA(h, "v"), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegDeleteValueA(h, "V"), ERROR_FILE_NOT_FOUND);
    plat::RegCloseKey(h);
    EXPECT_EQ(query(kDebugKey, "V").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(kDebugKey, "W").data, (Bytes{1, 0, 0, 0}));

    // Opened for reading only: nothing is deleted.
    ASSERT_EQ(plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDebugKey.c_str(), 0, KEY_READ, &h),
              ERROR_SUCCESS);
    EXPECT_EQ(plat::RegDeleteValueA(h, "W"), ERROR_ACCESS_DENIED);
    plat::RegCloseKey(h);
    EXPECT_EQ(query(kDebugKey, "W").data, (Bytes{1, 0, 0, 0}));
}

LSTATUS openKey(const std::string& key, REGSAM access, HKEY* h) {
    return plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, access, h);
}

LSTATUS setOne(HKEY h, const char* name) {
    const DWORD one = 1;
    return plat::RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                sizeof one);
}

TEST(Registry, CallsOnAClosedKeyOrWithoutTheirAccessChangeNothing) {
    ScopedRegistry reg;
    reg.setDword(kDebugKey, "V", 7);
    HKEY setOnly = nullptr;
    HKEY queryOnly = nullptr;
    HKEY closed = nullptr;
    ASSERT_EQ(openKey(kDebugKey, KEY_SET_VALUE, &setOnly), ERROR_SUCCESS);
    ASSERT_EQ(openKey(kDebugKey, KEY_QUERY_VALUE, &queryOnly), ERROR_SUCCESS);
    // Opened last, so no handle opened after it can take its number.
    ASSERT_EQ(openKey(kDebugKey, KEY_ALL_ACCESS, &closed), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegCloseKey(closed), ERROR_SUCCESS);
    struct Case {
        const char* what;
        std::function<LSTATUS()> call;
        LSTATUS status;
    };
    DWORD size = 0;
    HKEY created = nullptr;
    const Case cases[] = {
        {"query on a closed key",
         [&] { return plat::RegQueryValueExA(closed, "V", nullptr, nullptr, nullptr, &size); },
         ERROR_INVALID_HANDLE},
        {"set on a closed key", [&] { return setOne(closed, "W"); }, ERROR_INVALID_HANDLE},
        {"delete on a closed key", [&] { return plat::RegDeleteValueA(closed, "V"); },
         ERROR_INVALID_HANDLE},
        {"create under a closed key",
         [&] {
             return plat::RegCreateKeyExA(closed, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                          &created, nullptr);
         },
         ERROR_INVALID_HANDLE},
        {"close a closed key", [&] { return plat::RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
        {"query without KEY_QUERY_VALUE",
         [&] { return plat::RegQueryValueExA(setOnly, "V", nullptr, nullptr, nullptr, &size); },
         ERROR_ACCESS_DENIED},
        {"set without KEY_SET_VALUE", [&] { return setOne(queryOnly, "W"); }, ERROR_ACCESS_DENIED},
        {"delete without KEY_SET_VALUE", [&] { return plat::RegDeleteValueA(queryOnly, "V"); },
         ERROR_ACCESS_DENIED},
        // The predefined key is never closed: it still opens keys after.
        {"close HKEY_LOCAL_MACHINE", [&] { return plat::RegCloseKey(HKEY_LOCAL_MACHINE); },
         ERROR_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.status) << c.what;
    plat::RegCloseKey(setOnly);
    plat::RegCloseKey(queryOnly);
    EXPECT_EQ(query(kDebugKey, "V").data, (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(query(kDebugKey, "W").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(kDebugKey + "\\Sub", "V").status, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, NoSubkeyOpensTheKeyItselfAgain) {
    ScopedRegistry reg;
    reg.setDword(kDebugKey, "V", 7);
    HKEY key = nullptr;
    ASSERT_EQ(openKey(kDebugKey, KEY_READ, &key), ERROR_SUCCESS);
    for (const char* subKey : {static_cast<const char*>(nullptr), ""}) {
        HKEY again = nullptr;
        ASSERT_EQ(plat::RegOpenKeyExA(key, subKey, 0, KEY_READ, &again), ERROR_SUCCESS);
        EXPECT_NE(again, key);
        DWORD value = 0;
        DWORD size = sizeof value;
        EXPECT_EQ(plat::RegQueryValueExA(again, "V", nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(value, 7u);
        plat::RegCloseKey(again);
    }
    plat::RegCloseKey(key);
}

TEST(Registry, QueryAsksOnlyForWhatItIsGiven) {
    ScopedRegistry reg;
    reg.setBinary(kDebugKey, "Empty", {});
    reg.setDword(kDebugKey, "V", 7);
    HKEY h = nullptr;
    ASSERT_EQ(openKey(kDebugKey, KEY_READ, &h), ERROR_SUCCESS);
    // Neither data nor size: whether the value is there, and its type.
    DWORD type = 0;
    EXPECT_EQ(plat::RegQueryValueExA(h, "V", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(plat::RegQueryValueExA(h, "W", nullptr, &type, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    // An empty value into a buffer: nothing is copied, the size is zero.
    BYTE buffer[4] = {9, 9, 9, 9};
    DWORD size = sizeof buffer;
    EXPECT_EQ(plat::RegQueryValueExA(h, "Empty", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(buffer[0], 9);
    plat::RegCloseKey(h);
}

#ifndef _WIN32
// Windows leaves these to the caller (some fault on a null pointer); here they fail cleanly.
TEST(Registry, MissingPointersAreInvalidParametersAndWriteNothing) {
    ScopedRegistry reg;
    reg.setDword(kDebugKey, "V", 7);
    HKEY h = nullptr;
    ASSERT_EQ(openKey(kDebugKey, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    HKEY result = nullptr;
    struct Case {
        const char* what;
        std::function<LSTATUS()> call;
    };
    const Case cases[] = {
        {"open without a result", [&] { return openKey(kDebugKey, KEY_READ, nullptr); }},
        {"create without a result",
         [&] {
             return plat::RegCreateKeyExA(h, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr,
                                          nullptr);
         }},
        {"create without a name",
         [&] {
             return plat::RegCreateKeyExA(h, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                          &result, nullptr);
         }},
        {"set with a size but no data",
         [&] { return plat::RegSetValueExA(h, "W", 0, REG_BINARY, nullptr, 4); }},
        {"query with its reserved pointer set",
         [&] {
             DWORD reserved = 0;
             return plat::RegQueryValueExA(h, "V", &reserved, nullptr, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), ERROR_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(result, nullptr) << c.what;
    }
    plat::RegCloseKey(h);
    EXPECT_EQ(query(kDebugKey, "W").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(kDebugKey + "\\Sub", "V").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(kDebugKey, "V").data, (Bytes{7, 0, 0, 0}));
}
#endif

}  // namespace
