// The caller kit's pure parts: status words, capabilities and scan requests, the source fields of
// each selection, the area fitted to a source, and the registry copy (encoding, switches, what is
// not a bounded regular file, its private folder and the environment put back).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/test_env.h"
#include "kvarn/client/kit.h"
#include "platform/posix/registry_source.h"

namespace kvarn::client {
namespace {

static_assert(kRegistryFileLimit == plat::posix::kRegistryFileLimit,
              "the kit reads registry files as the registry layer does");

SCANLIBParam resultBlock(uint16_t status, uint16_t key = 0, uint16_t code = 0, uint16_t q = 0) {
    SCANLIBParam p{};
    p.status = status;
    p.senseKey = key;
    p.senseCode = code;
    p.senseQualifier = q;
    return p;
}

TEST(ClientStatusText, WordsEveryResult) {
    struct Case {
        SCANLIBParam block;
        const char* full;
        const char* brief;
    } const cases[] = {
        {resultBlock(STATUS_GOOD), "STATUS_GOOD (0): done", "STATUS_GOOD(0)"},
        {resultBlock(STATUS_TRANSFERNOTREADY),
         "STATUS_TRANSFERNOTREADY (245): the image data is not ready yet",
         "STATUS_TRANSFERNOTREADY(245)"},
        {resultBlock(STATUS_CHECKCONDITION, 3, 0x3A, 0),
         "STATUS_CHECKCONDITION (2): the command failed; sense key 3h (MEDIUM ERROR), code 3Ah, "
         "qualifier 00h: no paper in the document feeder",
         "STATUS_CHECKCONDITION(2) sense 3/3Ah/00h"},
        {resultBlock(STATUS_CHECKCONDITION, 2, 0x3A, 2),
         "STATUS_CHECKCONDITION (2): the command failed; sense key 2h (NOT READY), code 3Ah, "
         "qualifier 02h: the cover or the tray is open",
         "STATUS_CHECKCONDITION(2) sense 2/3Ah/02h"},
        {resultBlock(STATUS_CHECKCONDITION, 9, 0x77, 1),
         "STATUS_CHECKCONDITION (2): the command failed; sense key 9h (VENDOR SPECIFIC), code "
         "77h, qualifier 01h",
         "STATUS_CHECKCONDITION(2) sense 9/77h/01h"},
        {resultBlock(77), "unknown status (77): a status this tool does not know",
         "unknown status(77)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describeResult(c.block), c.full);
        EXPECT_EQ(briefResult(c.block), c.brief);
    }
    EXPECT_TRUE(isNoPaper(resultBlock(STATUS_CHECKCONDITION, 3, 0x3A)));
    EXPECT_FALSE(isNoPaper(resultBlock(STATUS_CHECKCONDITION, 2, 0x3A, 2)));
    EXPECT_FALSE(isNoPaper(resultBlock(STATUS_GOOD, 3, 0x3A)));
}

// A duplex scanner with a platen: 300 units an inch, 8.5 x 11.7 in platen, 8.5 x 14 in feeder.
SCANLIBParam duplexScanner() {
    SCANLIBParam p{};
    p.MeasuementUnit = 300;
    p.type = 1;
    p.both = 1;
    p.reverse = 1;
    p.maxXsizePlaten = 2550;
    p.maxYsizePlaten = 3510;
    p.maxXsizeSPF = 2550;
    p.maxYsizeSPF = 4200;
    p.minResoX = p.minResoY = 50;
    p.maxResoX = 600;
    p.maxResoY = 1200;
    p.jpegColorM = 1;
    p.jpegGrayH = 1;
    p.R = 1;
    return p;
}

TEST(ClientScanRequest, CapabilitiesReadFromModeSense) {
    const Capabilities c = capabilitiesOf(duplexScanner());
    EXPECT_TRUE(c.flatbed && c.feeder && c.duplex && c.reverse);
    EXPECT_EQ(c.platen.width, 10200);
    EXPECT_EQ(c.platen.height, 14040);
    EXPECT_EQ(c.sheet.height, 16800);
    EXPECT_EQ(c.lowestDpi(), 50);
    EXPECT_EQ(c.highestDpi(), 600);
    EXPECT_TRUE(c.offersJpeg(Mode::kColor, JpegLevel::kMedium));
    EXPECT_FALSE(c.offersJpeg(Mode::kColor, JpegLevel::kHigh));
    EXPECT_TRUE(c.offersJpeg(Mode::kGray, JpegLevel::kHigh));

    SCANLIBParam sheetfed = duplexScanner();
    sheetfed.maxXsizePlaten = sheetfed.maxYsizePlaten = 0;
    sheetfed.both = 0;
    const Capabilities s = capabilitiesOf(sheetfed);
    EXPECT_FALSE(s.flatbed);
    EXPECT_FALSE(s.offers(Source::kDuplex));
    EXPECT_TRUE(s.offers(Source::kFeeder));
}

// The flatbed and the single-sided feeder clear both and reverse whatever the block held.
TEST(ClientScanRequest, SourceFieldsOfEachSelection) {
    const Capabilities caps = capabilitiesOf(duplexScanner());
    struct Case {
        Source source;
        uint16_t both, reverse;
        short command;
    } const cases[] = {{Source::kFlatbed, 0, 0, kSetScannerReflSCANLIB},
                       {Source::kFeeder, 0, 0, kSetScannerADFSCANLIB},
                       {Source::kDuplex, 1, 1, kSetScannerADFSCANLIB}};
    for (const Case& c : cases) {
        SCANLIBParam p = duplexScanner();
        selectSourceFields(p, caps, c.source);
        EXPECT_EQ(p.both, c.both) << static_cast<int>(c.source);
        EXPECT_EQ(p.reverse, c.reverse) << static_cast<int>(c.source);
        EXPECT_EQ(selectCommand(c.source), c.command);
    }
}

TEST(ClientScanRequest, RequestFieldsFromSettings) {
    ScanSettings s;
    s.mode = Mode::kGray;
    s.dpiX = 300;
    s.dpiY = 150;
    s.area = {12, 34, 5600, 7800};
    s.jpeg = JpegLevel::kLow;
    s.rotate = 90;
    SCANLIBParam p{};
    const std::string work = "/work/folder";
    fillRequest(p, s, work);
    const SCANLIBScanRequest& c = p.fScannerCmd;
    EXPECT_EQ(c.fResolution.x, 300);
    EXPECT_EQ(c.fResolution.y, 150);
    EXPECT_EQ(c.fArea.x, 12);
    EXPECT_EQ(c.fArea.h, 7800);
    EXPECT_EQ(c.fCMode, 2);
    EXPECT_EQ(c.fBitsPerPixel, 8);
    EXPECT_EQ(c.fReverseImage, 1);  // gray: white as 255
    EXPECT_EQ(c.fGamma.num, 100);
    EXPECT_EQ(c.fGammaData, nullptr);
    EXPECT_EQ(c.fThreshold, 128);
    EXPECT_EQ(c.fCompressionXfer, 3u);
    EXPECT_EQ(c.fRotate, 90);
    EXPECT_STREQ(c.fszWorkDir, "/work/folder");

    s.mode = Mode::kLineart;
    s.threshold = 90;
    s.gammaTable.assign(256, 7);
    s.jpeg.reset();
    fillRequest(p, s, work);
    EXPECT_EQ(c.fCMode, 0);
    EXPECT_EQ(c.fBitsPerPixel, 1);
    EXPECT_EQ(c.fReverseImage, 0);
    EXPECT_EQ(c.fThreshold, 90);
    EXPECT_EQ(c.fGamma.num, 0);
    EXPECT_EQ(c.fGammaData, s.gammaTable.data());
    EXPECT_EQ(c.fCompressionXfer, 0u);
    EXPECT_EQ(imageRowBytes(Mode::kLineart, 9), 2u);
    EXPECT_EQ(imageRowBytes(Mode::kColor, 9), 27u);
}

TEST(ClientScanRequest, AreaFittedToTheSource) {
    const Capabilities caps = capabilitiesOf(duplexScanner());
    struct Case {
        Source source;
        Area asked;
        bool fits;
        Area fitted;
    } const cases[] = {
        {Source::kFlatbed, {}, true, {0, 0, 10200, 14040}},
        {Source::kDuplex, {1200, 0, 0, 0}, true, {1200, 0, 9000, 16800}},
        {Source::kFlatbed, {0, 0, 10202, 14041}, true, {0, 0, 10200, 14040}},  // within slack
        {Source::kFlatbed, {0, 0, 10200, 16800}, false, {}},
        {Source::kFlatbed, {10200, 0, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        ScanSettings s;
        s.source = c.source;
        s.area = c.asked;
        std::string error;
        ASSERT_EQ(fitArea(caps, s, error), c.fits) << error;
        if (c.fits) {
            EXPECT_EQ(s.area.left, c.fitted.left);
            EXPECT_EQ(s.area.width, c.fitted.width);
            EXPECT_EQ(s.area.height, c.fitted.height);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ClientScanRequest, SettingsCheckedAgainstTheScanner) {
    SCANLIBParam sheetfed = duplexScanner();
    sheetfed.maxXsizePlaten = sheetfed.maxYsizePlaten = 0;
    const Capabilities caps = capabilitiesOf(sheetfed);
    struct Case {
        Source source;
        int dpi;
        std::optional<JpegLevel> jpeg;
        std::optional<int16_t> lamp;
        bool ok;
    } const cases[] = {
        {Source::kDuplex, 300, std::nullopt, std::nullopt, true},
        {Source::kFlatbed, 300, std::nullopt, std::nullopt, false},
        {Source::kFeeder, 49, std::nullopt, std::nullopt, false},
        {Source::kFeeder, 601, std::nullopt, std::nullopt, false},
        {Source::kFeeder, 300, JpegLevel::kMedium, std::nullopt, true},
        {Source::kFeeder, 300, JpegLevel::kLow, std::nullopt, false},
        {Source::kFeeder, 300, std::nullopt, int16_t{2}, true},
        {Source::kFeeder, 300, std::nullopt, int16_t{0}, false},
    };
    for (const Case& c : cases) {
        ScanSettings s;
        s.source = c.source;
        s.dpiX = s.dpiY = c.dpi;
        s.jpeg = c.jpeg;
        s.lamp = c.lamp;
        std::string error;
        EXPECT_EQ(checkSettings(caps, s, error), c.ok) << c.dpi << " " << error;
    }
}

// The registry file's copy and the private folder are the Linux kit's; on Windows the switches go
// into the registry itself.
#ifndef _WIN32

class ClientRegistryCopy : public ::testing::Test {
  protected:
    std::string copied() { return test::readFile(std::getenv("KVARN_REGISTRY")); }
    test::TempDir m_dir;
};

TEST_F(ClientRegistryCopy, SwitchesAppendedInAPrivateFolderAndTheEnvironmentPutBack) {
    const std::string original = m_dir.file("in-use.reg");
    std::ofstream(original) << "Windows Registry Editor Version 5.00\n\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]\n"
                               "\"bUseDFil\"=dword:00000000\n";
    test::ScopedEnv env("KVARN_REGISTRY", original);
    std::string folder;
    {
        RegistryCopy copy;
        std::string error;
        Switches s;
        s.useDFil = true;
        s.mirovel = false;
        s.simProfile = "flat\"bed";
        ASSERT_TRUE(copy.apply(s, error)) << error;
        folder = copy.folder();
        EXPECT_EQ(std::getenv("KVARN_REGISTRY"), copy.file());
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const std::string text = copied();
        EXPECT_EQ(text.rfind(test::readFile(original), 0), 0u) << text;
        EXPECT_NE(text.find("\"bUseDFil\"=dword:00000001\n\"bMirovel\"=dword:00000000\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Kvar\\Stub]\n\"SimProfile\"=\"flat\\\"bed\"\n"), std::string::npos)
            << text;
        // A second apply replaces the first's values.
        ASSERT_TRUE(copy.apply(std::vector<RegistryValue>{{"Debug", "bUseStub", 1u, {}}}, error));
        EXPECT_EQ(copied().find("bMirovel"), std::string::npos);
    }
    EXPECT_EQ(std::getenv("KVARN_REGISTRY"), original);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ClientRegistryCopy, Utf16RegistryCopiedAsUtf8) {
    const std::string original = m_dir.file("utf16.reg");
    const std::u16string text =
        u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]"
        u"\r\n\"SimProfile\"=\"d\u00fcplex \U0001F5A8\"\r\n";
    std::ofstream(original, std::ios::binary)
        .write(reinterpret_cast<const char*>(text.data()),
               static_cast<std::streamsize>(text.size() * 2));
    test::ScopedEnv env("KVARN_REGISTRY", original);
    RegistryCopy copy;
    std::string error;
    ASSERT_TRUE(copy.apply(Switches{}, error)) << error;
    const std::string copy8 = copied();
    EXPECT_EQ(copy8.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    EXPECT_NE(copy8.find("\"SimProfile\"=\"d\xc3\xbcplex \xf0\x9f\x96\xa8\""), std::string::npos);
}

// None of these is read: the copy holds only an empty registry and the switches, at once.
TEST_F(ClientRegistryCopy, WhatIsNoBoundedRegularFileReadsAsEmpty) {
    const std::string fifo = m_dir.file("fifo.reg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = m_dir.file("zero.reg");
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string large = m_dir.file("large.reg");
    std::ofstream(large) << std::string(kRegistryFileLimit + 1, ';');
    for (const std::string& path : {fifo, zero, large, m_dir.file("missing.reg"), m_dir.str()}) {
        test::ScopedEnv env("KVARN_REGISTRY", path);
        std::string refused;
        EXPECT_EQ(readBoundedFile(path, kRegistryFileLimit, &refused), "") << path;
        RegistryCopy copy;
        std::string error;
        ASSERT_TRUE(copy.apply(Switches{}, error)) << path << ": " << error;
        EXPECT_EQ(copied().rfind("Windows Registry Editor Version 5.00\n\n[HKEY", 0), 0u) << path;
    }
    std::string refused;
    EXPECT_EQ(readBoundedFile(fifo, 100, &refused), "");
    EXPECT_EQ(refused, "not a regular file");
    EXPECT_EQ(readBoundedFile(large, kRegistryFileLimit, &refused), "");
    EXPECT_EQ(refused, "too large");
}

TEST(ClientPrivateFolder, MadeUnderTmpdirAndRemovedWithItsFiles) {
    test::TempDir tmp;
    test::ScopedEnv env("TMPDIR", tmp.str());
    PrivateFolder folder;
    std::string error;
    ASSERT_TRUE(folder.create("stem-", error)) << error;
    EXPECT_EQ(folder.path().rfind(tmp.str() + "/stem-", 0), 0u);
    std::filesystem::create_directory(folder.path() + "/sub");
    std::ofstream(folder.path() + "/sub/Scan.raw") << "pixels";
    const std::string path = folder.path();
    folder.remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(folder.path().empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace kvarn::client
