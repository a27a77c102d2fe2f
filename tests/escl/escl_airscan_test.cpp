// sane-airscan, the eSCL client of SANE, as the real client: scanimage given the server's URL
// (the device name "airscan:escl:NAME:URL"; the "airscan:" names the backend to SANE's dll
// loader), in a SANE configuration of the test's own that loads only airscan, with discovery
// off. The pages must be what kvarn-scan writes for the same request.
#include <signal.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "escl_kit.h"

namespace kvarn::escl::test {
namespace {

using kvarn::test::ChildProcess;
using kvarn::test::ProgramRun;
using kvarn::test::TempDir;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 120s;

class EsclAirscanTest : public ::testing::Test {
  protected:
    // A fresh server: the simulator's pages are numbered from its first, as kvarn-scan's
    // fresh runs are.
    void startServer(const std::string& profile, uint32_t sheets,
                     std::vector<std::string> args = {}, uint32_t readDelayMs = 0) {
        m_server.reset();
        m_registry = writeRegistry(m_dir, profile, sheets, readDelayMs);
        m_server = std::make_unique<ServerProcess>(m_dir, m_registry, std::move(args));
        ASSERT_TRUE(m_server->started());
        writeSaneConfig(false);
    }
    // dll.conf loading airscan alone; airscan.conf with discovery off and, when `listed`, the
    // server among its devices.
    void writeSaneConfig(bool listed) {
        std::ofstream(m_dir.file("dll.conf")) << "airscan\n";
        std::ofstream conf(m_dir.file("airscan.conf"));
        conf << "[options]\ndiscovery = disable\nws-discovery = off\n";
        if (listed)
            conf << "[devices]\n\"Kvarn Test\" = " << m_server->base() << ", eSCL\n";
    }
    std::string device(const std::string& scheme = "http") const {
        return "airscan:escl:Kvarn:" + m_server->base(scheme);
    }

    ChildProcess startScanimage(std::vector<std::string> args) {
        static int serial = 0;
        const std::string stem = m_dir.file("scanimage" + std::to_string(serial++));
        return ChildProcess("/usr/bin/scanimage", std::move(args), stem + ".out", stem + ".err",
                            kvarn::test::environmentWith({{"SANE_CONFIG_DIR", m_dir.str()}},
                                                         {"SANE_DEBUG_AIRSCAN"}));
    }
    ProgramRun scanimage(std::vector<std::string> args) {
        return startScanimage(std::move(args)).finish(kRunLimit);
    }
    ProgramRun kvarnScan(std::vector<std::string> args) {
        static int serial = 0;
        const std::string stem = m_dir.file("kvarn-scan" + std::to_string(serial++));
        ChildProcess child(scanPath(), std::move(args), stem + ".out", stem + ".err",
                           kvarn::test::environmentWith({{"KVARN_REGISTRY", m_registry}}));
        return child.finish(kRunLimit);
    }
    std::optional<Image> png(const std::string& name) const {
        return decodePng(readFile(m_dir.file(name)));
    }

    TempDir m_dir;
    std::string m_registry;
    std::unique_ptr<ServerProcess> m_server;
};

void expectSamePixels(const std::optional<Image>& got, const std::optional<Image>& want) {
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(got->width, want->width);
    EXPECT_EQ(got->height, want->height);
    EXPECT_EQ(got->channels, want->channels);
    EXPECT_TRUE(got->pixels == want->pixels) << "pixels differ";
}

double psnr(const Image& a, const Image& b) {
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.pixels.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(EsclAirscanTest, ScanimageListsShowsAndTestsTheScanner) {
    startServer("duplex", 25);
    writeSaneConfig(true);
    const ProgramRun list = scanimage({"-L"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("Kvarn Test"), std::string::npos) << list.out;

    const ProgramRun all = scanimage({"-d", device(), "-A"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    for (const char* shown : {"--resolution 100|150|200|300|400|600dpi", "--mode Color|Gray",
                              "--source Flatbed|ADF|ADF Duplex", "-x 0..215.9mm", "-y 0..297.18mm"})
        EXPECT_NE(all.out.find(shown), std::string::npos) << shown << "\n" << all.out;

    const ProgramRun test = scanimage({"-d", device(), "-T", "--resolution", "100"});
    EXPECT_EQ(test.exitCode, 0) << test.err;
    EXPECT_EQ(test.err.find("FAIL"), std::string::npos) << test.err;
}

TEST_F(EsclAirscanTest, PngPagesArePixelForPixelWhatKvarnScanWrites) {
    struct Case {
        const char* airscanMode;
        const char* kvarnMode;
        const char* dpi;
        std::vector<std::string> area;  // millimetres, the same for both
    };
    const Case cases[] = {
        {"Gray", "gray", "150", {}},
        {"Color", "color", "150", {}},
        {"Gray", "gray", "300", {"-l", "25.4", "-t", "50.8", "-x", "101.6", "-y", "76.2"}},
        {"Color", "color", "200", {"-l", "12.7", "-t", "25.4", "-x", "50.8", "-y", "101.6"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.airscanMode) + " " + c.dpi + (c.area.empty() ? "" : " area"));
        startServer("duplex", 25);
        const std::string viaEscl = "escl" + std::to_string(n) + ".png";
        const std::string direct = "direct" + std::to_string(n++) + ".png";
        std::vector<std::string> a = {"-d",           device(),       "--mode",
                                      c.airscanMode,  "--resolution", c.dpi,
                                      "--format=png", "-o",           m_dir.file(viaEscl)};
        a.insert(a.end(), c.area.begin(), c.area.end());
        const ProgramRun s = scanimage(a);
        ASSERT_EQ(s.exitCode, 0) << s.err;
        std::vector<std::string> k = {"-o",        m_dir.file(direct), "--mode",
                                      c.kvarnMode, "--resolution",     c.dpi};
        k.insert(k.end(), c.area.begin(), c.area.end());
        const ProgramRun r = kvarnScan(k);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        expectSamePixels(png(viaEscl), png(direct));
    }
}

TEST_F(EsclAirscanTest, AJpegTransferDecodesToThePageWithinJpegsError) {
    for (const auto& [airscanMode, kvarnMode] :
         {std::pair{"Gray", "gray"}, std::pair{"Color", "color"}}) {
        SCOPED_TRACE(airscanMode);
        startServer("duplex", 25, {"--document-formats", "jpeg"});
        const std::string viaEscl = std::string("jpeg-") + kvarnMode + ".png";
        const std::string direct = std::string("direct-") + kvarnMode + ".png";
        const ProgramRun s = scanimage({"-d", device(), "--mode", airscanMode, "--resolution",
                                        "150", "--format=png", "-o", m_dir.file(viaEscl)});
        ASSERT_EQ(s.exitCode, 0) << s.err;
        ASSERT_EQ(kvarnScan({"-o", m_dir.file(direct), "--mode", kvarnMode, "--resolution", "150"})
                      .exitCode,
                  0);
        const auto got = png(viaEscl), want = png(direct);
        ASSERT_TRUE(got && want);
        ASSERT_EQ(got->width, want->width);
        ASSERT_EQ(got->height, want->height);
        ASSERT_EQ(got->pixels.size(), want->pixels.size());
        EXPECT_GT(psnr(*got, *want), 30.0) << "JPEG at quality 90 keeps 30 dB and more";
        EXPECT_FALSE(got->pixels == want->pixels) << "the page went through JPEG";
        EXPECT_NE(m_server->log().find("image/jpeg"), std::string::npos) << m_server->log();
    }
}

TEST_F(EsclAirscanTest, ADuplexBatchGivesBothSidesOfEverySheetAndEndsWhenTheFeederIsEmpty) {
    startServer("duplex", 3);
    const ProgramRun s =
        scanimage({"-d", device(), "--source", "ADF Duplex", "--mode", "Gray", "--resolution",
                   "100", "--format=png", "--batch=" + m_dir.file("escl-%d.png")});
    EXPECT_EQ(s.exitCode, 0) << s.err;
    EXPECT_NE(s.err.find("Batch terminated, 6 pages scanned"), std::string::npos) << s.err;
    // The same sheets through kvarn-scan: a fresh feeder of three.
    const ProgramRun k = kvarnScan({"-o", m_dir.file("direct-%03d.png"), "--source", "duplex",
                                    "--batch", "--mode", "gray", "--resolution", "100"});
    ASSERT_EQ(k.exitCode, 0) << k.err;
    for (int page = 1; page <= 6; ++page) {
        SCOPED_TRACE(page);
        char direct[32];
        std::snprintf(direct, sizeof direct, "direct-%03d.png", page);
        expectSamePixels(png("escl-" + std::to_string(page) + ".png"), png(direct));
    }
    EXPECT_FALSE(png("escl-1.png")->pixels == png("escl-2.png")->pixels) << "front and back";

    // Now the feeder is empty: the next batch ends at once with "no documents", not a failure.
    const ProgramRun empty = scanimage({"-d", device(), "--source", "ADF", "--format=png",
                                        "--batch=" + m_dir.file("more-%d.png")});
    EXPECT_EQ(empty.exitCode, 7) << "SANE_STATUS_NO_DOCS\n" << empty.err;
    EXPECT_NE(empty.err.find("Document feeder out of documents"), std::string::npos) << empty.err;
}

TEST_F(EsclAirscanTest, CtrlCMidPageCancelsTheJobAndTheNextScanWorks) {
    // sane-airscan waits for ever in sane_close when the end of the canceled document reaches it
    // before the reply to its DELETE (seen through Wine's sockets): the server sends the reply
    // first.
    startServer("duplex", 25, {}, 50);
    ChildProcess scan = startScanimage({"-d", device(), "--mode", "Color", "--resolution", "600",
                                        "--format=png", "-o", m_dir.file("stopped.png")});
    // Interrupted once the page is on its way.
    bool interrupted = false;
    std::chrono::steady_clock::time_point sending{};
    const int code = scan.wait(kRunLimit, [&] {
        const auto now = std::chrono::steady_clock::now();
        if (sending == std::chrono::steady_clock::time_point{} &&
            m_server->log().find("NextDocument -> 200") != std::string::npos)
            sending = now;
        if (!interrupted && sending != std::chrono::steady_clock::time_point{} &&
            now - sending > 300ms) {
            scan.signal(SIGINT);
            interrupted = true;
        }
    });
    EXPECT_TRUE(interrupted) << m_server->log();
    EXPECT_NE(code, 0);
    std::string log;
    for (int i = 0; i < 200; ++i) {
        log = m_server->log();
        if (log.find(" Canceled") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(log.find(" Canceled"), std::string::npos) << log;
    const ProgramRun next = scanimage({"-d", device(), "--mode", "Gray", "--resolution", "100",
                                       "--format=png", "-o", m_dir.file("next.png")});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(png("next.png").has_value());
}

TEST_F(EsclAirscanTest, ScansOverHttpsWithTheGivenCertificate) {
    if (serverUnderWrapper())
        GTEST_SKIP() << "the Windows build's libmicrohttpd is built without TLS";
    const std::string key = m_dir.file("key.pem"), certificate = m_dir.file("cert.pem");
    ChildProcess openssl("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                          certificate, "-days", "2", "-subj", "/CN=127.0.0.1"},
                         m_dir.file("openssl.out"), m_dir.file("openssl.err"));
    ASSERT_EQ(openssl.wait(kRunLimit), 0);
    startServer("duplex", 25, {"--tls-cert", certificate, "--tls-key", key});
    EXPECT_NE(m_server->log().find("listening on https://"), std::string::npos);
    EXPECT_EQ(request(m_server->port(), "GET", "/eSCL/ScannerStatus").status, 0)
        << "no plain HTTP on the TLS port";
    const ProgramRun s = scanimage({"-d", device("https"), "--mode", "Gray", "--resolution", "150",
                                    "--format=png", "-o", m_dir.file("tls.png")});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    ASSERT_EQ(kvarnScan({"-o", m_dir.file("direct.png"), "--mode", "gray", "--resolution", "150"})
                  .exitCode,
              0);
    expectSamePixels(png("tls.png"), png("direct.png"));
}

}  // namespace
}  // namespace kvarn::escl::test
