// Raw dumps through the exports as a caller meets them: a registered dump's file exists from the
// first append on, also when that append has no bytes (each append opens the file to append).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "kvarn/ipm.h"

namespace kvarn::test {
namespace {

TEST(RawDumpTest, AnAppendOfNoBytesCreatesTheDumpFile) {
    ScopedRegistry registry;
    TempDir folder;
    registry.setString(kDebugKey, "LogDir", folder.str());
    registry.setDword(kDebugKey, "RawFlagIPM", 1);
    registry.setDword(kDebugKey + "\\IPM", "IpmTableLookup", 1);
    ScanLibrary library;
    ASSERT_TRUE(library.loaded());
    auto getFactoryObject =
        reinterpret_cast<decltype(&::GetFactoryObject)>(library.symbol("GetFactoryObject"));
    auto rawStart = reinterpret_cast<decltype(&::IPMRawStart)>(library.symbol("IPMRawStart"));
    ASSERT_TRUE(getFactoryObject && rawStart);
    ASSERT_EQ(rawStart("KvarnIPMRaw.txt", "Kvar"), 1);
    const std::filesystem::path dump = folder.path() / "IpmTableLookup0001.raw";
    const std::filesystem::path next = folder.path() / "IpmTableLookup0002.raw";
    struct Case {
        const std::filesystem::path* file;
        std::vector<DWORD> calls;  // nLine of each request after initialize
        uintmax_t bytes;           // in the dump afterwards
    };
    const Case cases[] = {{&dump, {0}, 0}, {&next, {0, 2, 0, 1}, 3 * 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file->filename().string());
        MemorySource source(Image::blank(PixelFormat::kGray, 8, 4));
        std::unique_ptr<IIpmTableLookupG> lookup(
            static_cast<IIpmTableLookupG*>(getFactoryObject("IIpmTableLookupG")));
        ASSERT_NE(lookup, nullptr);
        BYTE table[256] = {};
        ASSERT_EQ(lookup->setImageSource(&source), S_OK);
        ASSERT_EQ(lookup->setParameters(table), S_OK);
        ASSERT_EQ(lookup->initialize(), S_OK);
        EXPECT_FALSE(std::filesystem::exists(*c.file));
        BYTE lines[4 * 8];
        for (DWORD nLine : c.calls) {
            DWORD result = 0;
            EXPECT_EQ(lookup->getLinesData(nLine, lines, &result), S_OK);
        }
        ASSERT_TRUE(std::filesystem::exists(*c.file));
        EXPECT_EQ(std::filesystem::file_size(*c.file), c.bytes);
    }
}

// A gray or colour read of the rotation source that fails on a short work file reports its lines
// (zeros, never stale bytes), and its dump gets what the count reports.
TEST(RawDumpTest, AFailedRotatedReadDumpsWhatItsCountReports) {
    ScopedRegistry registry;
    TempDir folder;
    registry.setString(kDebugKey, "LogDir", folder.str());
    registry.setDword(kDebugKey, "RawFlagIPM", 1);
    registry.setDword(kDebugKey + "\\IPM", "IpmImageSourceRotate", 1);
    ScanLibrary library;
    ASSERT_TRUE(library.loaded());
    auto getFactoryObject =
        reinterpret_cast<decltype(&::GetFactoryObject)>(library.symbol("GetFactoryObject"));
    auto rawStart = reinterpret_cast<decltype(&::IPMRawStart)>(library.symbol("IPMRawStart"));
    ASSERT_TRUE(getFactoryObject && rawStart);
    ASSERT_EQ(rawStart("KvarnIPMRaw.txt", "Kvar"), 1);
    struct Case {
        LONG mode, bytesPerPixel, angle;
    };
    const Case cases[] = {{2, 1, 0}, {5, 3, 90}};
    uint32_t counter = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.angle);
        constexpr LONG kWidth = 16, kHeight = 16;
        // Half the image: the first lines read, the next request needs the missing bytes.
        const std::string work = folder.file("work.raw");
        writeFile(work,
                  std::vector<BYTE>(
                      size_t{kWidth} * kHeight / 2 * static_cast<size_t>(c.bytesPerPixel), 0x77));
        std::unique_ptr<IIpmImageSourceRotate> rotate(
            static_cast<IIpmImageSourceRotate*>(getFactoryObject("IIpmImageSourceRotate")));
        ASSERT_NE(rotate, nullptr);
        ASSERT_EQ(rotate->setParameters(c.mode, kWidth, kHeight, 1, 0, c.angle, work.c_str()),
                  S_OK);
        ASSERT_EQ(rotate->initialize(), S_OK);
        const DWORD lineBytes = rotate->getLineBufferSize();
        std::vector<BYTE> lines(size_t{lineBytes} * kHeight, 0xA5);
        DWORD result = 0;
        const HRESULT hr = rotate->getLinesData(kHeight, lines.data(), &result);
        EXPECT_EQ(hr, -1);
        EXPECT_EQ(result, lineBytes * kHeight);
        char name[64];
        std::snprintf(name, sizeof name, "IpmImageSourceRotate%04u.raw", counter++);
        const std::vector<BYTE> dumped = [&] {
            const std::string text = readFile((folder.path() / name).string());
            return std::vector<BYTE>(text.begin(), text.end());
        }();
        EXPECT_EQ(dumped.size(), size_t{result});
        EXPECT_TRUE(dumped == lines);
    }
}

}  // namespace
}  // namespace kvarn::test
