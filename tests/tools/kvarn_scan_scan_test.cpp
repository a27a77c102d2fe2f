// kvarn-scan scan run as a program: the files it writes against the lines the library delivers
// for the same request, each option as the request field the library logs, refused requests,
// batches, a failed scan and a failed write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef KVARN_TEST_HAVE_TIFF
#include <tiffio.h>
#endif

#include "kit/child_process.h"
#include "kit/picture.h"
#ifdef KVARN_TEST_HAVE_PNG
#include "kit/png_file.h"
#endif
#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct ToolRun {
    int exitCode = -1;  // 1000 + the signal when a signal ended it
    std::string err;
};

// A scan request as the tool makes it, for the library in the test's process: by default a
// 2 x 1 inch flatbed page at 150 dpi of the default profile.
struct Request {
    int16_t cMode = 5;
    int16_t reverse = 0;
    int16_t threshold = 128;
    int16_t gamma = 100;
    int16_t rotate = 0;
    uint32_t jpeg = 0;
    uint32_t fWidth = 0, fHeight = 0;
    int32_t areaW = 2400, areaH = 1200;
    const Bytes* table = nullptr;
    const char* profile = "duplex";
    bool feeder = false, duplex = false;
};

Request mode(const char* name) {
    Request r;
    r.cMode = std::string(name) == "lineart" ? 0 : std::string(name) == "gray" ? 2 : 5;
    r.reverse = r.cMode == 2 ? 1 : 0;  // the tool's gray is reverse, white 255
    return r;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A binary PNM (P4, P5, P6) with single blanks between its header fields, as the tool writes.
Picture readPnm(const std::string& path) {
    const std::string data = readFile(path);
    Picture p;
    char magic[3] = {};
    unsigned w = 0, h = 0;
    int used = 0;
    if (std::sscanf(data.c_str(), "%2s %u %u%n", magic, &w, &h, &used) != 3)
        return p;
    size_t at = static_cast<size_t>(used) + 1;
    if (std::string(magic) != "P4")
        at = data.find('\n', at) + 1;  // the maximum value line
    p.width = w;
    p.height = h;
    p.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return p;
}

#ifdef KVARN_TEST_HAVE_TIFF
// Every page of a TIFF, rows as libtiff decodes them (1-bit rows packed, min-is-white as the
// library's set-bit-dark), with the resolution and compression of each page.
struct TiffPage {
    Picture picture;
    float dpiX = 0, dpiY = 0;
    uint16_t compression = 0;
};

std::vector<TiffPage> readTiff(const std::string& path) {
    std::vector<TiffPage> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return pages;
    do {
        TiffPage page;
        uint32_t w = 0, h = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &page.dpiX);
        TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &page.dpiY);
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &page.compression);
        const auto line = static_cast<size_t>(TIFFScanlineSize(tiff));
        page.picture.width = w;
        page.picture.height = h;
        page.picture.pixels.resize(line * h);
        for (uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tiff, page.picture.pixels.data() + y * line, y, 0) != 1)
                page.picture.pixels.clear();
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}
#endif

// A file the tool wrote, as the library's rows: PNM, PNG (lineart packed again, dark as a set
// bit) or the first page of a TIFF.
Picture readPicture(const std::string& path, int16_t cMode) {
    const std::string ext = fs::path(path).extension().string();
#ifdef KVARN_TEST_HAVE_PNG
    if (ext == ".png") {
        Picture p = readPng(path, cMode == 5);
        if (cMode != 0)
            return p;
        const size_t rowBytes = (size_t{p.width} + 7) / 8;
        Bytes packed(rowBytes * p.height, 0);
        for (size_t y = 0; y < p.height; ++y)
            for (size_t x = 0; x < p.width; ++x)
                if (p.pixels[y * p.width + x] < 128)
                    packed[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        p.pixels = std::move(packed);
        return p;
    }
#endif
#ifdef KVARN_TEST_HAVE_TIFF
    if (ext == ".tif" || ext == ".img") {
        auto pages = readTiff(path);
        return pages.empty() ? Picture{} : pages.front().picture;
    }
#endif
    return readPnm(path);
}

class KvarnScanScanTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_sim.loaded()); }

    // Starts the tool with its output in files named after `tag`.
    ChildProcess start(std::vector<std::string> args, const std::string& tag = "") {
        return ChildProcess(KVARN_SCAN_PATH, std::move(args),
                            m_folder.file("stdout" + tag + ".txt"),
                            m_folder.file("stderr" + tag + ".txt"));
    }

    static ToolRun finish(ChildProcess& tool) {
        ToolRun r;
        r.exitCode = tool.wait(std::chrono::seconds(60));
        if (r.exitCode != ChildProcess::kNoExitCode)
            r.err = tool.err();
        return r;
    }

    ToolRun run(std::vector<std::string> args) {
        ChildProcess tool = start(std::move(args));
        return finish(tool);
    }

    // The pages the library delivers, in this process, for `pages` pages of the request in a
    // row, with the commands the tool sends.
    std::vector<Picture> libraryPages(const Request& q, int pages = 1) {
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 0);
        EXPECT_TRUE(m_sim->SelectModel(q.profile));
        ScanLibrary library;
        SCANLIBParam p{};
        HANDLE handle = nullptr;
        EXPECT_TRUE(library.openDevice("\\\\.\\KvarnSim", &handle));
        for (short command : {kInitializeSCANLIB, kGetScannerModeSCANLIB, kScannerReserveSCANLIB})
            EXPECT_EQ(library.run(command, p), STATUS_GOOD) << command;
        if (q.feeder) {
            p.both = q.duplex ? 1 : 0;
            if (!q.duplex)
                p.reverse = 0;
        }
        EXPECT_EQ(library.run(q.feeder ? kSetScannerADFSCANLIB : kSetScannerReflSCANLIB, p),
                  STATUS_GOOD);
        const std::string work = m_folder.str();
        std::vector<Picture> out;
        for (int page = 0; page < pages; ++page) {
            p.fScannerCmd = SCANLIBScanRequest{};
            SCANLIBScanRequest& c = p.fScannerCmd;
            c.fResolution.x = c.fResolution.y = 150;
            c.fArea.w = q.areaW;
            c.fArea.h = q.areaH;
            c.fCMode = q.cMode;
            c.fBitsPerPixel = static_cast<int16_t>(q.cMode == 5 ? 24 : q.cMode == 2 ? 8 : 1);
            c.fThreshold = q.threshold;
            c.fGamma.num = q.table ? int16_t{0} : q.gamma;
            c.fGammaData = q.table ? const_cast<uint8_t*>(q.table->data()) : nullptr;
            c.fReverseImage = q.reverse;
            c.fRotate = q.rotate;
            c.fCompressionXfer = q.jpeg;
            c.fszWorkDir = work.c_str();
            p.fWidth = q.fWidth;
            p.fHeight = q.fHeight;
            EXPECT_EQ(library.run(kSetToStartSCANLIB, p), STATUS_GOOD);
            EXPECT_EQ(library.run(kShadingWaitSCANLIB, p), STATUS_GOOD);
            while (library.run(kTransferReadySCANLIB, p) == STATUS_TRANSFERNOTREADY)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(p.status, STATUS_GOOD);
            Picture picture;
            picture.width = p.fWidth;
            picture.height = p.fTotalLines;
            picture.pixels.resize(size_t{p.fRowbytes} * p.fTotalLines);
            p.fDataBuffer = picture.pixels.data();
            p.fTransferSize = static_cast<uint32_t>(picture.pixels.size());
            EXPECT_EQ(library.run(kReadDataSCANLIB, p), STATUS_GOOD);
            out.push_back(std::move(picture));
        }
        library.run(kScannerReleaseSCANLIB, p);
        library.run(kDisposeSCANLIB, p);
        library.closeDevice(nullptr);
        return out;
    }

    Picture libraryPage(int16_t cMode, int16_t reverse) {
        Request q;
        q.cMode = cMode;
        q.reverse = reverse;
        return libraryPages(q).front();
    }

    // Runs the tool with the library's log on, and answers its request lines.
    std::string loggedRequest(const std::vector<std::string>& args, ToolRun& r) {
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 3);
        m_registry.setString(kDebugKey, "LogDir", m_folder.str());
        r = run(args);
        m_registry.setDword(kDebugKey, "LogFlagKvarn", 0);
        const std::string log = m_folder.file("KvarnLog.txt");
        std::string text = readTextFile(log);
        fs::remove(log);
        return text;
    }

    // Whether the folder holds a part file of `name` (NAME.<tag>.part, one of each run's own).
    bool hasPartFile(const std::string& name) const {
        for (const auto& entry : fs::directory_iterator(m_folder.path())) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(name + ".", 0) == 0 && entry.path().extension() == ".part")
                return true;
        }
        return false;
    }

    bool leftNothing(const std::string& name) const {
        return !fs::exists(m_folder.file(name)) && !hasPartFile(name);
    }

    ScopedRegistry m_registry;
    TempDir m_folder;
    SimModule m_sim;
};

TEST_F(KvarnScanScanTest, TheFileHoldsTheLinesTheLibraryDelivers) {
    struct Case {
        const char* mode;
        const char* file;
        int16_t cMode, reverse;
    };
    std::vector<Case> cases = {{"gray", "page.pgm", 2, 1},
                               {"color", "page.ppm", 5, 0},
                               {"lineart", "page.pbm", 0, 0},
                               {"color", "page.pnm", 5, 0}};
#ifdef KVARN_TEST_HAVE_PNG
    cases.push_back({"gray", "page.png", 2, 1});
    cases.push_back({"color", "page.png", 5, 0});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.file);
        const std::string out = m_folder.file(c.file);
        const ToolRun r = run({"scan", "-o", out, "--mode", c.mode, "--resolution", "150", "-x",
                               "50.8", "-y", "25.4"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Picture expected = libraryPage(c.cMode, c.reverse);
        ASSERT_EQ(expected.width, 300u);
        ASSERT_EQ(expected.height, 150u);
        Picture got = readPnm(out);
#ifdef KVARN_TEST_HAVE_PNG
        if (fs::path(c.file).extension() == ".png")
            got = readPng(out, c.cMode == 5);
#endif
        EXPECT_EQ(got.width, expected.width);
        EXPECT_EQ(got.height, expected.height);
        EXPECT_TRUE(got.pixels == expected.pixels);
        // Not a blank page: the page has dark and light.
        const auto [lo, hi] = std::minmax_element(got.pixels.begin(), got.pixels.end());
        EXPECT_TRUE(lo != got.pixels.end() && *hi - *lo > 128);
        EXPECT_TRUE(has(r.err, "Scanned 300 x 150 pixels, 150 x 150 dpi, to " + out)) << r.err;
        fs::remove(out);
    }
}

#ifdef KVARN_TEST_HAVE_PNG
TEST_F(KvarnScanScanTest, EveryPngLevelHoldsTheSamePixels) {
    const Picture expected = libraryPage(5, 0);
    uintmax_t stored = 0, smallest = 0;
    for (const char* level : {"0", "1", "3", "6", "9"}) {
        SCOPED_TRACE(level);
        const std::string out = m_folder.file(std::string("level") + level + ".png");
        const ToolRun r =
            run({"-o", out, "--png-level", level, "--mode", "color", "-x", "50.8", "-y", "25.4"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Picture got = readPng(out, true);
        EXPECT_EQ(got.width, expected.width);
        EXPECT_TRUE(got.pixels == expected.pixels);
        (std::string(level) == "0" ? stored : smallest) = fs::file_size(out);
    }
    // Level 0 stores the rows; level 9 packs them.
    EXPECT_GT(stored, size_t{300} * 150 * 3);
    EXPECT_LT(smallest * 4, stored);
    const ToolRun r = run({"-o", m_folder.file("bad.png"), "--png-level", "10"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(has(r.err, "--png-level 10: expected a zlib level from 0 to 9")) << r.err;
}
#endif

TEST_F(KvarnScanScanTest, RequestsTheScannerCannotDoAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {{"--profile", "flatbed", "--source", "feeder"}, "this scanner has no document feeder"},
        {{"--profile", "feeder", "--source", "duplex", "--pages", "1"},
         "feeder scans one side only"},
        {{"--resolution", "2400"},
         "--resolution 2400,2400: this scanner scans from 100,100 to 600,600 dpi"},
        {{"--size", "legal"},
         "--size legal (0.0 mm + 215.9 mm x 0.0 mm + 355.6 mm) is outside "
         "the platen (215.9 mm x 297.2 mm)"},
        {{"-l", "100", "-x", "150"}, "is outside the platen"},
        {{"--mode", "gray", "-o", "page.pbm"}, "a .pbm file holds lineart pages, not gray"},
        {{"-o", "page.jpg"},
         "give a file ending in .png, .tif, .tiff, .pnm, .pbm, .pgm or .ppm, or --format"},
        {{"--mode", "sepia"}, "--mode sepia: expected lineart, gray or color"},
        {{"--resolution", "300,0"}, "--resolution 300,0: expected DPI or X,Y"},
        {{"--info", "--mode", "gray"}, "go with scan"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--resolution", "50"}, "--resolution 50,50: this scanner scans from 100,100"},
        {{"--inches", "-x", "9"},
         "the area (0.00 in + 9.00 in x 0.00 in + 11.70 in) is outside the platen (8.50 in x "
         "11.70 in)"},
        {{"--width", "2000"},
         "--width/--height (0.0 mm + 338.7 mm x 0.0 mm + 297.2 mm) is "
         "outside the platen"},
        {{"--width", "100", "-x", "50"}, "they do not go with -x, -y or --size"},
        {{"--format", "gif"}, "--format gif: expected png, tiff or pnm"},
        {{"--rotate", "45"}, "--rotate 45: expected 0, 90, 180 or 270"},
        {{"--threshold", "100"}, "--threshold is for lineart scans"},
        {{"--reverse", "--mode", "gray"}, "--reverse is for lineart scans"},
        {{"--mode", "lineart", "--gamma", "2"}, "--gamma is for gray and colour scans"},
        {{"--gamma", "0"}, "--gamma 0: expected a gamma from 0.1 to 10"},
        {{"--gamma-table", "/nonexistent/table"}, "--gamma-table /nonexistent/table: cannot open"},
        {{"--jpeg", "lowest"}, "--jpeg lowest: the library's JPEG transfer has the levels high"},
        {{"--profile", "feeder", "--jpeg", "low"},
         "--jpeg low: this scanner has no JPEG transfer at that level for colour"},
        {{"--lamp", "red"}, "--lamp red: this scanner has no lamp of that colour"},
        {{"--profile", "flatbed", "--bg-removal"},
         "--bg-removal: this scanner has no background removal"},
        {{"--profile", "flatbed", "--mode", "lineart", "--dynamic-threshold"},
         "--dynamic-threshold: this scanner has no dynamic threshold"},
        {{"--batch"}, "--batch on the flatbed needs --pages N"},
        {{"--source", "duplex"}, "several pages need a page number in the name"},
        {{"--source", "feeder", "--batch", "-o", "p-%d-%d.pnm"}, "a name takes one page number"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", m_folder.file("page.pnm")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.reason);
        ToolRun r;
        const std::string log = loggedRequest(args, r);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(has(r.err, c.reason)) << r.err;
        // Refused before the scanner is reserved: no scan command reached it. Refusals of what
        // the scanner lacks come after mode sense.
        EXPECT_FALSE(has(log, "kScannerReserveSCANLIB"));
        if (has(c.reason, "this scanner") || has(c.reason, "outside the")) {
            EXPECT_TRUE(has(log, "kGetScannerModeSCANLIB")) << log;
        }
        EXPECT_TRUE(leftNothing("page.pnm") && leftNothing("page.pbm") && leftNothing("page.jpg"));
    }
}

TEST_F(KvarnScanScanTest, EveryModeInEveryFormatHoldsTheLinesTheLibraryDelivers) {
    std::vector<std::pair<std::string, std::vector<std::string>>> formats = {{"page.pnm", {}}};
#ifdef KVARN_TEST_HAVE_PNG
    formats.push_back({"page.png", {}});
#endif
#ifdef KVARN_TEST_HAVE_TIFF
    formats.push_back({"page.tif", {}});
    formats.push_back({"page.img", {"--format", "tiff"}});
#endif
    for (const char* m : {"lineart", "gray", "color"}) {
        const Picture expected = libraryPages(mode(m)).front();
        for (const auto& [file, extra] : formats) {
            SCOPED_TRACE(std::string(m) + " " + file);
            const std::string out = m_folder.file(file);
            std::vector<std::string> args = {"-o", out, "--mode", m, "-x", "50.8", "-y", "25.4"};
            args.insert(args.end(), extra.begin(), extra.end());
            const ToolRun r = run(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const Picture got = readPicture(out, mode(m).cMode);
            EXPECT_EQ(got.width, expected.width);
            EXPECT_EQ(got.height, expected.height);
            EXPECT_TRUE(got.pixels == expected.pixels);
            fs::remove(out);
        }
    }
#ifdef KVARN_TEST_HAVE_TIFF
    // Lineart in CCITT G4, gray and colour in Deflate, with the resolution.
    for (const auto& [m, compression] :
         {std::pair{"lineart", COMPRESSION_CCITTFAX4}, std::pair{"gray", COMPRESSION_ADOBE_DEFLATE},
          std::pair{"color", COMPRESSION_ADOBE_DEFLATE}}) {
        const std::string out = m_folder.file("page.tif");
        ASSERT_EQ(run({"-o", out, "--mode", m, "--resolution", "200,100", "--size", "a5"}).exitCode,
                  0);
        const auto pages = readTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].compression, compression) << m;
        EXPECT_EQ(pages[0].dpiX, 200.0f);
        EXPECT_EQ(pages[0].dpiY, 100.0f);
    }
#endif
}

TEST_F(KvarnScanScanTest, EachOptionReachesTheLibraryAsItsRequestField) {
    TempDir tables;
    Bytes table(256);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<uint8_t>(255 - (i * i) / 255);
    Bytes tables3;
    for (int c = 0; c < 3; ++c)
        tables3.insert(tables3.end(), table.begin(), table.end());
    {
        std::FILE* f = std::fopen(tables.file("table").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(table.data(), 1, table.size(), f);
        std::fclose(f);
    }
    struct Case {
        std::vector<std::string> args;
        const char* file;
        std::vector<std::string> logged;  // request lines the library logs
        Request request;                  // the same request in this process
    };
    auto with = [](Request q, auto change) {
        change(q);
        return q;
    };
    const std::string area = "fArea(x,y,w,h) = 0, 0, 2400, 1200";
    const Case cases[] = {
        {{"--mode", "lineart", "--threshold", "200"},
         "page.pbm",
         {"| fThreshold = 200, fReverseImage = 0, fLampColor = 0, fDraft = 0"},
         with(mode("lineart"), [](Request& q) { q.threshold = 200; })},
        {{"--mode", "lineart", "--reverse"},
         "page.pbm",
         {"| fThreshold = 128, fReverseImage = 1"},
         with(mode("lineart"), [](Request& q) { q.reverse = 1; })},
        {{"--mode", "gray", "--gamma", "2.2"},
         "page.pgm",
         {"| fGamma(num, size) = 220, 0"},
         with(mode("gray"), [](Request& q) { q.gamma = 220; })},
        {{"--mode", "color", "--gamma-table", tables.file("table")},
         "page.ppm",
         {"| fGamma(num, size) = 0, 0"},
         with(mode("color"), [&](Request& q) { q.table = &tables3; })},
        {{"--mode", "color", "--jpeg", "medium"},
         "page.ppm",
         {"| fCMode = 5, fBitsPerPixel = 24"},
         with(mode("color"), [](Request& q) { q.jpeg = 2; })},
        {{"--mode", "gray", "--jpeg", "high"},
         "page.pgm",
         {"| fCMode = 2, fBitsPerPixel = 8"},
         with(mode("gray"), [](Request& q) { q.jpeg = 1; })},
        {{"--mode", "gray", "--rotate", "90"},
         "page.pgm",
         {"| fRotate = 90, fWIA = 0"},
         with(mode("gray"), [](Request& q) { q.rotate = 90; })},
        {{"--mode", "lineart", "--rotate", "270"},
         "page.pbm",
         {"| fRotate = 270, fWIA = 0"},
         with(mode("lineart"), [](Request& q) { q.rotate = 270; })},
        {{"--mode", "gray", "--width", "200", "--height", "100"},
         "page.pgm",
         {"fArea(x,y,w,h) = 0, 0, 1600, 800", "fWidth = 200 (fRowbytes = 200), fHeight = 100"},
         with(mode("gray"),
              [](Request& q) {
                  q.fWidth = 200;
                  q.fHeight = 100;
                  q.areaW = 1600;
                  q.areaH = 800;
              })},
        {{"--mode", "gray", "--rotate", "90", "--width", "90", "--height", "300"},
         "page.pgm",
         {"fArea(x,y,w,h) = 0, 0, 2400, 720", "fWidth = 90 (fRowbytes = 90), fHeight = 300"},
         with(mode("gray"),
              [](Request& q) {
                  q.rotate = 90;
                  q.fWidth = 300;
                  q.fHeight = 90;
                  q.areaH = 720;
              })},
        {{"--mode", "gray", "--lamp", "white", "--draft"},
         "page.pgm",
         {"| fThreshold = 128, fReverseImage = 1, fLampColor = 0, fDraft = 1"},
         mode("gray")},
        {{"--profile", "flatbed", "--mode", "gray", "--lamp", "red"},
         "page.pgm",
         {"fLampColor = 2, fDraft = 0"},
         with(mode("gray"), [](Request& q) { q.profile = "flatbed"; })},
        {{"--mode", "color", "--bg-removal"},
         "page.ppm",
         {"| fRotate = 0, fWIA = 0, fBGRemoval = 1, fSegmentation = 0, fDynamicThreshold = 0"},
         mode("color")},
        {{"--mode", "lineart", "--dynamic-threshold"},
         "page.pbm",
         {"fBGRemoval = 0, fSegmentation = 0, fDynamicThreshold = 1"},
         mode("lineart")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", m_folder.file(c.file), "--inches", "-x", "2", "-y",
                                         "1"};
        if (c.request.fWidth)
            args.resize(2);
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[c.args.size() > 2 ? 2 : 0] + " " + c.args.back());
        ToolRun r;
        const std::string log = loggedRequest(args, r);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (const std::string& line : c.logged)
            EXPECT_TRUE(has(log, line)) << line;
        if (!c.request.fWidth) {
            EXPECT_TRUE(has(log, area));
        }
        const Picture expected = libraryPages(c.request).front();
        const Picture got = readPnm(m_folder.file(c.file));
        EXPECT_EQ(got.width, expected.width);
        EXPECT_EQ(got.height, expected.height);
        EXPECT_TRUE(got.pixels == expected.pixels);
    }
}

TEST_F(KvarnScanScanTest, AnEmptyFeederFailsInWordsAndLeavesNoFile) {
    m_registry.setDword(kStubKey, "SimFeederPages", 0);
    for (const char* batch : {"--pages", "--batch"}) {
        SCOPED_TRACE(batch);
        std::vector<std::string> args = {
            "-o", m_folder.file("page.pgm"), "--mode", "gray", "--source", "feeder"};
        if (std::string(batch) == "--batch") {
            args[1] = m_folder.file("page-%d.pgm");
            args.push_back(batch);
        }
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(has(r.err, "selecting the feeder failed: STATUS_CHECKCONDITION (2)")) << r.err;
        EXPECT_TRUE(has(r.err, "no paper in the document feeder")) << r.err;
        EXPECT_TRUE(leftNothing("page.pgm") && leftNothing("page-1.pgm"));
    }
}

TEST_F(KvarnScanScanTest, ADuplexBatchGivesFrontsAndBacksInPageOrderUntilTheFeederIsEmpty) {
    m_registry.setDword(kStubKey, "SimFeederPages", 5);
    const ToolRun r = run({"-o", m_folder.file("page-%02d.pgm"), "--mode", "gray", "--source",
                           "duplex", "--batch", "-x", "50.8", "-y", "25.4"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "10 pages, until the feeder was empty")) << r.err;
    Request q = mode("gray");
    q.feeder = q.duplex = true;
    const std::vector<Picture> expected = libraryPages(q, 10);
    for (size_t i = 0; i < expected.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%02zu.pgm", i + 1);
        SCOPED_TRACE(name);
        EXPECT_TRUE(has(r.err, std::string("to ") + m_folder.file(name)));
        const Picture got = readPnm(m_folder.file(name));
        EXPECT_EQ(got.width, 300u);
        EXPECT_EQ(got.height, 150u);
        EXPECT_TRUE(got.pixels == expected[i].pixels);
        // A back is not its front.
        if (i % 2 == 1) {
            EXPECT_FALSE(got.pixels == expected[i - 1].pixels);
        }
    }
    EXPECT_FALSE(fs::exists(m_folder.file("page-11.pgm")));
    for (const auto& entry : fs::directory_iterator(m_folder.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST_F(KvarnScanScanTest, RotatedScansAtTheSameTimeKeepTheirWorkFilesApart) {
    // A rotated page passes through a work file of the library's; each run has its own.
    constexpr int kRuns = 3;
    std::vector<ChildProcess> tools;
    for (int k = 0; k < kRuns; ++k)
        tools.push_back(start({"-o", m_folder.file("page" + std::to_string(k) + ".pgm"), "--mode",
                               "gray", "--rotate", "180", "--size", "a5"},
                              std::to_string(k)));
    Request q = mode("gray");
    q.rotate = 180;
    q.areaW = 6992;  // a5 in 1/1200 inch
    q.areaH = 9921;
    const Picture expected = libraryPages(q).front();
    for (int k = 0; k < kRuns; ++k) {
        const ToolRun r = finish(tools[static_cast<size_t>(k)]);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(readPnm(m_folder.file("page" + std::to_string(k) + ".pgm")).pixels ==
                    expected.pixels)
            << k;
    }
}

#ifdef KVARN_TEST_HAVE_TIFF
TEST_F(KvarnScanScanTest, ABatchToATiffIsOneMultiPageFile) {
    const std::string out = m_folder.file("pages.tif");
    const ToolRun r = run({"-o", out, "--mode", "color", "--source", "duplex", "--pages", "3", "-x",
                           "50.8", "-y", "25.4"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "3 pages")) << r.err;
    Request q = mode("color");
    q.feeder = q.duplex = true;
    const std::vector<Picture> expected = libraryPages(q, 3);
    const auto pages = readTiff(out);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].picture.width, 300u);
        EXPECT_EQ(pages[i].picture.height, 150u);
        EXPECT_TRUE(pages[i].picture.pixels == expected[i].pixels) << i;
    }
    EXPECT_FALSE(hasPartFile("pages.tif"));
}
#endif

TEST_F(KvarnScanScanTest, AFailedWriteRemovesThePartialFile) {
    struct Case {
        const char* file;
        std::vector<std::string> args;
        rlim_t limit;
        bool firstPageDone;  // a numbered page file was completed before the failure
    };
    std::vector<Case> cases = {{"page.ppm", {"--size", "a5"}, 64 * 1024, false}};
#ifdef KVARN_TEST_HAVE_TIFF
    // The second page of a multi-page TIFF fails: the file with the first goes too, and no
    // summary line claims the first page was written.
    cases.push_back({"pages.tif",
                     {"--size", "letter", "--source", "feeder", "--pages", "2"},
                     160 * 1024,
                     false});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"-o", m_folder.file(c.file), "--mode", "color"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A file size limit, with SIGXFSZ ignored, makes the tool's writes fail part way.
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limit = old;
        limit.rlim_cur = c.limit;
        auto previous = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const ToolRun r = run(args);
        setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(has(r.err, "cannot write " + m_folder.file(c.file))) << r.err;
        EXPECT_EQ(has(r.err, "Scanned "), c.firstPageDone) << r.err;
        EXPECT_TRUE(leftNothing(c.file));
    }
}

}  // namespace
}  // namespace kvarn::test
