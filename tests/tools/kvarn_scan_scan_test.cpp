// kvarn-scan scan run as a program: the file it writes against the lines the library delivers
// for the same request, refused requests, a failed scan and a failed write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef KVARN_TEST_HAVE_PNG
#include <png.h>
#endif

#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "sim/sim_module.h"

extern char** environ;

namespace kvarn::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct ToolRun {
    int exitCode = -1;  // 1000 + the signal when a signal ended it
    std::string err;
};

struct Picture {
    uint32_t width = 0, height = 0;
    Bytes pixels;  // rows as the library delivers them
};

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

#ifdef KVARN_TEST_HAVE_PNG
Picture readPng(const std::string& path, bool colour) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    Picture p;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return p;
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    p.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, p.pixels.data(), 0, nullptr))
        return {};
    p.width = png.width;
    p.height = png.height;
    return p;
}
#endif

class KvarnScanScanTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_sim.loaded()); }

    ToolRun run(std::vector<std::string> args) {
        const std::string outFile = m_folder.file("stdout.txt");
        const std::string errFile = m_folder.file("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        args.insert(args.begin(), KVARN_SCAN_PATH);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, KVARN_SCAN_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0)
            return {};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "kvarn-scan did not end";
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ToolRun r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        r.err = readFile(errFile);
        return r;
    }

    // The lines the library delivers, in this process, for a 2 x 1 inch flatbed page at
    // 150 dpi of the default profile, as the tool asks for it.
    Picture libraryPage(int16_t cMode, int16_t reverse) {
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        EXPECT_TRUE(m_sim->SelectModel("duplex"));
        ScanLibrary library;
        SCANLIBParam p{};
        HANDLE handle = nullptr;
        EXPECT_TRUE(library.openDevice("\\\\.\\KvarnSim", &handle));
        for (short command : {kInitializeSCANLIB, kGetScannerModeSCANLIB, kScannerReserveSCANLIB,
                              kSetScannerReflSCANLIB})
            EXPECT_EQ(library.run(command, p), STATUS_GOOD) << command;
        SCANLIBScanRequest& c = p.fScannerCmd;
        c.fResolution.x = c.fResolution.y = 150;
        c.fArea.w = 2400;
        c.fArea.h = 1200;
        c.fCMode = cMode;
        c.fBitsPerPixel = static_cast<int16_t>(cMode == 5 ? 24 : cMode == 2 ? 8 : 1);
        c.fThreshold = 128;
        c.fGamma.num = 100;
        c.fReverseImage = reverse;
        const std::string work = m_folder.str();
        c.fszWorkDir = work.c_str();
        EXPECT_EQ(library.run(kSetToStartSCANLIB, p), STATUS_GOOD);
        EXPECT_EQ(library.run(kShadingWaitSCANLIB, p), STATUS_GOOD);
        EXPECT_EQ(library.run(kTransferReadySCANLIB, p), STATUS_GOOD);
        Picture page;
        page.width = p.fWidth;
        page.height = p.fTotalLines;
        page.pixels.resize(size_t{p.fRowbytes} * p.fTotalLines);
        p.fDataBuffer = page.pixels.data();
        p.fTransferSize = static_cast<uint32_t>(page.pixels.size());
        EXPECT_EQ(library.run(kReadDataSCANLIB, p), STATUS_GOOD);
        library.run(kScannerReleaseSCANLIB, p);
        library.run(kDisposeSCANLIB, p);
        library.closeDevice(nullptr);
        return page;
    }

    bool leftNothing(const std::string& name) const {
        return !fs::exists(m_folder.file(name)) && !fs::exists(m_folder.file(name + ".part"));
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

TEST_F(KvarnScanScanTest, RequestsTheScannerCannotDoAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {{"--profile", "flatbed", "--source", "feeder"}, "this scanner has no document feeder"},
        {{"--profile", "feeder", "--source", "duplex"}, "feeder scans one side only"},
        {{"--resolution", "2400"},
         "--resolution 2400,2400: this scanner scans from 100,100 to 600,600 dpi"},
        {{"--size", "legal"},
         "--size legal (0.0 mm + 215.9 mm x 0.0 mm + 355.6 mm) is outside "
         "the platen (215.9 mm x 297.2 mm)"},
        {{"-l", "100", "-x", "150"}, "is outside the platen"},
        {{"--mode", "gray", "-o", "page.pbm"}, "a .pbm file holds lineart pages, not gray"},
        {{"-o", "page.jpg"}, "give a file ending in .png, .pnm, .pbm, .pgm or .ppm"},
        {{"--mode", "sepia"}, "--mode sepia: expected lineart, gray or color"},
        {{"--resolution", "300,0"}, "--resolution 300,0: expected DPI or X,Y"},
        {{"--info", "--mode", "gray"}, "go with scan"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", m_folder.file("page.pnm")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.reason);
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(has(r.err, c.reason)) << r.err;
        EXPECT_TRUE(leftNothing("page.pnm") && leftNothing("page.pbm") && leftNothing("page.jpg"));
    }
}

TEST_F(KvarnScanScanTest, AnEmptyFeederFailsInWordsAndLeavesNoFile) {
    m_registry.setDword(kStubKey, "SimFeederPages", 0);
    const ToolRun r =
        run({"-o", m_folder.file("page.pgm"), "--mode", "gray", "--source", "feeder"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "selecting the feeder failed: STATUS_CHECKCONDITION (2)")) << r.err;
    EXPECT_TRUE(has(r.err, "no paper in the document feeder")) << r.err;
    EXPECT_TRUE(leftNothing("page.pgm"));
}

TEST_F(KvarnScanScanTest, AFailedWriteRemovesThePartialFile) {
    // A 64 KiB file size limit, with SIGXFSZ ignored, makes the tool's writes fail part way.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = 64 * 1024;
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const ToolRun r = run({"-o", m_folder.file("page.ppm"), "--mode", "color", "--size", "a5"});
    setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "cannot write " + m_folder.file("page.ppm"))) << r.err;
    EXPECT_TRUE(leftNothing("page.ppm"));
}

}  // namespace
}  // namespace kvarn::test
