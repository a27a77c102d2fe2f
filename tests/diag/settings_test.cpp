/*
 * Writes registry values under the debug key and reads them back through the typed readers, which
 * must return the stored data or report nothing when the value is missing, of another type or of
 * the wrong length. A last check covers the building of a driver key path.
 */
#include "diag/settings.h"

#include <gtest/gtest.h>

#include "kit/test_env.h"

namespace kvarn::test {
namespace {

using kvarn::test::kDebugKey;

TEST(Settings, ValuesOfEachTypeReadBack) {
    kvarn::test::ScopedRegistry registry;
    // Four different bytes, so a swapped or shortened value cannot pass.
    EXPECT_TRUE(kvarn::writeRegistryDword(kDebugKey, "Level", 0x0A0B0C0D));
    registry.setString(kDebugKey, "Dir", "C:\\logs");
    // The zeros inside the data would cut it to one byte if it were read as a string.
    const BYTE bytes[] = {4, 0, 0, 1, 9};
    EXPECT_TRUE(kvarn::writeRegistryBinary(kDebugKey, "Event", bytes, sizeof bytes));

    EXPECT_EQ(kvarn::readRegistryDword(kDebugKey, "Level"), 0x0A0B0C0Du);
    EXPECT_EQ(kvarn::readRegistryString(kDebugKey, "Dir"), "C:\\logs");
    EXPECT_EQ(kvarn::readRegistryBinary(kDebugKey, "Event"),
              std::vector<BYTE>(bytes, bytes + sizeof bytes));
}

TEST(Settings, MissingOrWrongTypedValuesAreAbsent) {
    kvarn::test::ScopedRegistry registry;
    EXPECT_FALSE(kvarn::readRegistryDword(kDebugKey, "Nothing"));
    EXPECT_FALSE(kvarn::readRegistryDword("Software\\No\\Such\\Key", "Nothing"));
    EXPECT_FALSE(kvarn::readRegistryDword("", "Nothing"));
    // The text "1" must neither convert to a number nor count as a set flag.
    registry.setString(kDebugKey, "Flag", "1");
    registry.setBinary(kDebugKey, "Short", {1, 0});
    EXPECT_FALSE(kvarn::readRegistryDword(kDebugKey, "Flag"));
    EXPECT_FALSE(kvarn::readRegistryDword(kDebugKey, "Short"));
    EXPECT_FALSE(kvarn::readRegistryString(kDebugKey, "Short"));
    EXPECT_FALSE(kvarn::registryFlag(kDebugKey, "Flag"));
    // A DWORD value stored with another length.
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDebugKey.c_str(), 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // In little-endian order the first four bytes make 1, so a reader that ignored the stored
    // length of 8 would return 1 and a set flag.
    const BYTE eight[] = {1, 0, 0, 0, 0, 0, 0, 0};
    for (DWORD size : {DWORD{2}, DWORD{8}}) {
        ASSERT_EQ(plat::RegSetValueExA(key, "Odd", 0, REG_DWORD, eight, size), ERROR_SUCCESS);
        EXPECT_FALSE(kvarn::readRegistryDword(kDebugKey, "Odd")) << size;
        EXPECT_FALSE(kvarn::registryFlag(kDebugKey, "Odd")) << size;
    }
    plat::RegCloseKey(key);
}

TEST(Settings, DriverKeyPath) {
    EXPECT_EQ(kvarn::driverKeyPath("Kvar", "Stub"), "Software\\Tarsk\\ScannerDriver\\Kvar\\Stub");
}

}  // namespace
}  // namespace kvarn::test
