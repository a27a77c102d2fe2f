// kvarn-escl as a plain HTTP client sees it: requests a real client never sends, clients that
// misbehave, jobs that end early. Each test runs its own server on a free loopback port; after
// every case the server still answers and the scanner is free for the next job.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "escl_kit.h"

namespace kvarn::escl::test {
namespace {

using kvarn::test::TempDir;
using namespace std::chrono_literals;

constexpr const char* kJobs = "/eSCL/ScanJobs";
constexpr const char* kStatus = "/eSCL/ScannerStatus";
// A client that takes little at a time: a 600 dpi JPEG page (about 1.7 MB) is far more than the
// socket buffers of both ends hold.
constexpr int kSmallReceiveBuffer = 4096;

class EsclProtocolTest : public ::testing::Test {
  protected:
    void startServer(const std::string& profile = "duplex", uint32_t sheets = 25,
                     std::vector<std::string> args = {},
                     std::vector<std::pair<std::string, std::string>> environment = {}) {
        m_server = std::make_unique<ServerProcess>(m_dir, writeRegistry(m_dir, profile, sheets),
                                                   std::move(args), std::move(environment));
        ASSERT_TRUE(m_server->started());
    }
    uint16_t port() const { return m_server->port(); }

    // The scanner is free: a small flatbed job is taken, scanned and delivered whole.
    void expectScannerFree() {
        const HttpReply created =
            request(port(), "POST", kJobs, scanSettings("Platen", "Grayscale8", 100));
        ASSERT_EQ(created.status, 201) << created.body << m_server->log();
        const HttpReply page = request(port(), "GET", jobPath(created) + "/NextDocument");
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(page.complete);
        EXPECT_TRUE(decodePng(page.body).has_value());
    }

    // Polls ScannerStatus (bounded) until the job shows `state`; answers the last status.
    std::string waitForJobState(const std::string& uuid, const std::string& state) {
        std::string xml;
        for (int i = 0; i < 200; ++i) {
            xml = request(port(), "GET", kStatus).body;
            const size_t at = xml.find("<pwg:JobUuid>" + uuid);
            if (at != std::string::npos && element(xml.substr(at), "pwg:JobState") == state)
                return xml;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "job " << uuid << " never " << state << ": " << xml;
        return xml;
    }

    TempDir m_dir;
    std::unique_ptr<ServerProcess> m_server;
};

std::string uuidOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

TEST_F(EsclProtocolTest, RequestsNoRealClientSendsGetTheStatusTheProtocolAsks) {
    startServer();
    const std::string good = scanSettings("Platen", "RGB24", 300);
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<scan:ScanSettings xmlns:scan=\"s\"><scan:Intent>&x;</scan:Intent></scan:ScanSettings>";
    std::string unknown = good;
    unknown.insert(unknown.find("<scan:Intent>"),
                   "<scan:Frobnicate level=\"9\">yes</scan:Frobnicate><x:Other xmlns:x=\"o\"/>");
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"malformed XML", "POST", kJobs, "<scan:ScanSettings><scan:Intent>", 400},
        {"not XML at all", "POST", kJobs, "\x01\x02 garbage", 400},
        {"a DTD with an external entity", "POST", kJobs, doctype, 400},
        {"another document", "POST", kJobs, "<scan:ScannerStatus xmlns:scan=\"s\"/>", 400},
        {"a number that is no number", "POST", kJobs,
         scanSettings("Platen", "RGB24", 300, "image/png", false, region(0, 0, -5, 100)), 400},
        {"oversized XML", "POST", kJobs,
         "<scan:ScanSettings>" + std::string(70 * 1024, ' ') + "</scan:ScanSettings>", 413},
        {"unknown elements are passed over", "POST", kJobs, unknown, 201},
        {"a region outside the bed", "POST", kJobs,
         scanSettings("Platen", "RGB24", 300, "image/png", false, region(2000, 0, 1000, 100)), 409},
        {"a region taller than the bed", "POST", kJobs,
         scanSettings("Platen", "RGB24", 300, "image/png", false, region(0, 10, 100, 3510)), 409},
        {"two regions", "POST", kJobs,
         scanSettings("Platen", "RGB24", 300, "image/png", false,
                      region(0, 0, 10, 10) + region(0, 0, 10, 10)),
         409},
        {"a resolution below the scanner's", "POST", kJobs, scanSettings("Platen", "RGB24", 50),
         409},
        {"a resolution above the scanner's", "POST", kJobs, scanSettings("Platen", "RGB24", 1200),
         409},
        {"a colour mode it lacks", "POST", kJobs, scanSettings("Platen", "RGB48", 300), 409},
        {"a format it does not send", "POST", kJobs,
         scanSettings("Platen", "RGB24", 300, "application/pdf"), 409},
        {"duplex on the flatbed", "POST", kJobs,
         scanSettings("Platen", "RGB24", 300, "image/png", true), 409},
        {"an input it lacks", "POST", kJobs, scanSettings("Camera", "RGB24", 300), 409},
        {"GET on the job list", "GET", kJobs, "", 405},
        {"POST on the status", "POST", kStatus, good, 405},
        {"a path outside /eSCL", "GET", "/etc/passwd", "", 404},
        {"a path climbing out", "GET", "/eSCL/../../etc/passwd", "", 404},
        {"an unknown resource", "GET", "/eSCL/ScannerIcon", "", 404},
        {"NextDocument of an unknown job", "GET",
         "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000/NextDocument", "", 404},
        {"NextDocument of no job id", "GET", "/eSCL/ScanJobs/..%2f..%2fetc/NextDocument", "", 404},
        {"DELETE of an unknown job", "DELETE",
         "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000", "", 404},
        {"a URL of 40 KiB", "GET", "/eSCL/" + std::string(40 * 1024, 'a'), "", 414},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = request(port(), c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (reply.status == 201) {
            EXPECT_EQ(request(port(), "DELETE", jobPath(reply)).status, 200);
        }
        EXPECT_EQ(request(port(), "GET", kStatus).status, 200) << "the server must go on";
    }
    const HttpReply bigHeader =
        sendRaw(port(),
                "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: x\r\n"
                "X-Filler: " +
                    std::string(64 * 1024, 'h') + "\r\nConnection: close\r\n\r\n");
    EXPECT_GE(bigHeader.status, 400);
    expectScannerFree();
    EXPECT_TRUE(m_server->running());
}

TEST_F(EsclProtocolTest, CapabilitiesFollowTheScannerAndItsUuidStays) {
    struct Case {
        const char* profile;
        const char* model;
        bool feeder, duplex;
    };
    for (const Case& c :
         {Case{"duplex", "KVARN Duplex D600", true, true}, Case{"flatbed", nullptr, false, false},
          Case{"feeder", nullptr, true, false}}) {
        SCOPED_TRACE(c.profile);
        std::string uuid;
        for (int start = 0; start < 2; ++start) {
            startServer(c.profile, 5);
            const std::string xml = request(port(), "GET", "/eSCL/ScannerCapabilities").body;
            if (c.model) {
                EXPECT_EQ(element(xml, "pwg:MakeAndModel"), c.model);
            }
            EXPECT_EQ(element(xml, "scan:MaxWidth"), "2550");  // 8.5 inches
            EXPECT_EQ(element(xml, "scan:MaxScanRegions"), "1");
            EXPECT_NE(xml.find("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"),
                      std::string::npos);
            EXPECT_NE(xml.find("<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"),
                      std::string::npos);
            EXPECT_EQ(xml.find("<scan:AdfSimplexInputCaps>") != std::string::npos, c.feeder);
            EXPECT_EQ(xml.find("<scan:AdfDuplexInputCaps>") != std::string::npos, c.duplex);
            EXPECT_EQ(xml.find("<scan:AdfOption>Duplex</scan:AdfOption>") != std::string::npos,
                      c.duplex);
            const std::string id = element(xml, "scan:UUID");
            EXPECT_EQ(id.size(), 36u);
            if (start == 1) {
                EXPECT_EQ(id, uuid) << "the same scanner, the same UUID";
            }
            uuid = id;
            m_server.reset();
        }
    }
}

TEST_F(EsclProtocolTest, ASecondJobWaitsAndACanceledJobIsGone) {
    startServer();
    const HttpReply first = request(port(), "POST", kJobs, scanSettings("Feeder", "RGB24", 150));
    ASSERT_EQ(first.status, 201);
    const std::string job = jobPath(first);
    EXPECT_EQ(first.headers.at("location"), "http://127.0.0.1:" + std::to_string(port()) + job);

    const HttpReply second = request(port(), "POST", kJobs, scanSettings("Platen", "RGB24", 150));
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.headers.count("retry-after"), 1u);

    EXPECT_EQ(request(port(), "DELETE", job).status, 200);
    EXPECT_EQ(request(port(), "DELETE", job).status, 404);
    EXPECT_EQ(request(port(), "GET", job + "/NextDocument").status, 404);
    const std::string status = request(port(), "GET", kStatus).body;
    EXPECT_EQ(element(status, "pwg:JobState"), "Canceled");
    EXPECT_EQ(element(status, "pwg:JobStateReason"), "JobCanceledByUser");
    expectScannerFree();
}

TEST_F(EsclProtocolTest, AFlatbedJobDeliversOnePageThenNoMore) {
    startServer();
    const HttpReply created = request(
        port(), "POST", kJobs,
        scanSettings("Platen", "Grayscale8", 150, "image/png", false, region(30, 60, 600, 300)));
    ASSERT_EQ(created.status, 201);
    const std::string job = jobPath(created);
    const HttpReply page = request(port(), "GET", job + "/NextDocument");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "image/png");
    const auto image = decodePng(page.body);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 300u);  // 2 inches at 150 dpi
    EXPECT_EQ(image->height, 150u);
    const std::string info = request(port(), "GET", job + "/ScanImageInfo").body;
    EXPECT_EQ(element(info, "scan:ActualWidth"), "300");
    EXPECT_EQ(element(info, "scan:ActualHeight"), "150");
    EXPECT_EQ(element(info, "scan:ActualBytesPerLine"), "300");
    EXPECT_EQ(request(port(), "GET", job + "/NextDocument").status, 404);
    const std::string status = request(port(), "GET", kStatus).body;
    EXPECT_EQ(element(status, "pwg:State"), "Idle");
    EXPECT_EQ(element(status, "pwg:JobState"), "Completed");
    EXPECT_EQ(element(status, "pwg:ImagesCompleted"), "1");
    EXPECT_EQ(element(status, "pwg:ImagesToTransfer"), "0");
}

TEST_F(EsclProtocolTest, SilentAndStuckClientsHoldNeitherTheServerNorTheScanner) {
    startServer("duplex", 25, {"--timeout", "2"});
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i)
        silent.push_back(connectTo(port()));
    const int half = connectTo(port());
    const std::string partial =
        "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n";
    send(half, partial.data(), partial.size(), MSG_NOSIGNAL);
    EXPECT_EQ(request(port(), "GET", kStatus).status, 200) << "silent clients block no one";

    // A client that asks for a big page and reads nothing of it.
    const HttpReply created =
        request(port(), "POST", kJobs, scanSettings("Platen", "RGB24", 600, "image/jpeg"));
    ASSERT_EQ(created.status, 201);
    const int reader = connectTo(port(), kSmallReceiveBuffer);
    const std::string get = "GET " + jobPath(created) + "/NextDocument HTTP/1.1\r\nHost: x\r\n\r\n";
    send(reader, get.data(), get.size(), MSG_NOSIGNAL);
    const std::string xml = waitForJobState(uuidOf(jobPath(created)), "Canceled");
    EXPECT_NE(xml.find("the client left in the middle of a page"), std::string::npos) << xml;
    expectScannerFree();

    for (int s : silent)
        close(s);
    close(half);
    close(reader);
    EXPECT_TRUE(m_server->running());
}

TEST_F(EsclProtocolTest, AJobWhoseClientVanishesBeforeItsPagesIsEnded) {
    startServer("duplex", 25, {"--job-timeout", "1"});
    const HttpReply created = request(port(), "POST", kJobs, scanSettings("Feeder", "RGB24", 150));
    ASSERT_EQ(created.status, 201);
    const std::string xml = waitForJobState(uuidOf(jobPath(created)), "Aborted");
    EXPECT_NE(xml.find("no client asked for the job's pages"), std::string::npos) << xml;
    expectScannerFree();
}

TEST_F(EsclProtocolTest, AClientLeavingMidDocumentCancelsTheJob) {
    startServer();
    const HttpReply created =
        request(port(), "POST", kJobs, scanSettings("Platen", "RGB24", 600, "image/jpeg"));
    ASSERT_EQ(created.status, 201);
    const int s = connectTo(port(), kSmallReceiveBuffer);
    const std::string get = "GET " + jobPath(created) + "/NextDocument HTTP/1.1\r\nHost: x\r\n\r\n";
    send(s, get.data(), get.size(), MSG_NOSIGNAL);
    char buffer[16384];
    size_t got = 0;
    while (got < 20000) {
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    close(s);
    waitForJobState(uuidOf(jobPath(created)), "Canceled");
    expectScannerFree();
}

TEST_F(EsclProtocolTest, FiftyClientsPollTheStatusWhileABatchScans) {
    startServer("duplex", 4);
    const HttpReply created = request(port(), "POST", kJobs,
                                      scanSettings("Feeder", "Grayscale8", 100, "image/png", true));
    ASSERT_EQ(created.status, 201);
    std::atomic<bool> scanning{true};
    std::atomic<int> polls{0}, bad{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 50; ++i) {
        pollers.emplace_back([&] {
            for (int k = 0; k < 400 && (scanning || k < 2); ++k) {
                const HttpReply r = request(port(), "GET", kStatus);
                ++polls;
                const std::string state = element(r.body, "pwg:State");
                if (r.status != 200 || (state != "Processing" && state != "Idle"))
                    ++bad;
            }
        });
    }
    int pages = 0;
    for (int i = 0; i < 20; ++i) {
        const HttpReply page = request(port(), "GET", jobPath(created) + "/NextDocument");
        if (page.status == 404)
            break;
        ASSERT_EQ(page.status, 200);
        ASSERT_TRUE(decodePng(page.body).has_value());
        ++pages;
    }
    scanning = false;
    for (std::thread& t : pollers)
        t.join();
    EXPECT_EQ(pages, 8) << "both sides of four sheets";
    EXPECT_EQ(bad, 0) << "of " << polls << " polls";
    const std::string status = request(port(), "GET", kStatus).body;
    EXPECT_EQ(element(status, "pwg:JobState"), "Completed");
    EXPECT_EQ(element(status, "scan:AdfState"), "ScannerAdfEmpty");
    EXPECT_EQ(request(port(), "POST", kJobs, scanSettings("Feeder", "Grayscale8", 100)).status, 409)
        << "the feeder is empty";
    expectScannerFree();
}

TEST_F(EsclProtocolTest, ADeviceFaultMidPageAbortsTheJobAndTheNextJobScans) {
    // A paper jam reported by the third READ, part way through the first page.
    startServer("duplex", 25, {}, {{"KVARN_ESCL_SIM_FAULT", "check,49,2,3,3B,05"}});
    const HttpReply created = request(port(), "POST", kJobs, scanSettings("Platen", "RGB24", 300));
    ASSERT_EQ(created.status, 201);
    const HttpReply page = request(port(), "GET", jobPath(created) + "/NextDocument");
    EXPECT_FALSE(page.complete) << "the page is cut, not passed off as whole";
    const std::string xml = waitForJobState(uuidOf(jobPath(created)), "Aborted");
    EXPECT_EQ(element(xml, "pwg:JobStateReason"), "AbortedBySystem");
    EXPECT_NE(xml.find("paper jam"), std::string::npos) << xml;
    expectScannerFree();
}

// The registry's sheet count holds for its own profile and for one named on the command line.
TEST_F(EsclProtocolTest, AnEmptyFeederRefusesAFeederJobAndSaysSo) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"feeder", {}}, {"duplex", {"--profile", "feeder"}}};
    for (const auto& [registryProfile, args] : cases) {
        SCOPED_TRACE(registryProfile);
        startServer(registryProfile, 0, args);
        EXPECT_EQ(element(request(port(), "GET", kStatus).body, "scan:AdfState"),
                  "ScannerAdfEmpty");
        EXPECT_EQ(request(port(), "POST", kJobs, scanSettings("Feeder", "RGB24", 150)).status, 409);
        EXPECT_EQ(
            request(port(), "POST", kJobs, scanSettings("Feeder", "RGB24", 150, "image/png", true))
                .status,
            409)
            << "this feeder scans one side";
        expectScannerFree();
        m_server.reset();
    }
}

TEST_F(EsclProtocolTest, ClientsOutsideAllowAreRefused) {
    startServer("duplex", 25, {"--allow", "10.0.0.0/8"});
    EXPECT_EQ(request(port(), "GET", kStatus).status, 403);
    EXPECT_EQ(request(port(), "POST", kJobs, scanSettings("Platen", "RGB24", 150)).status, 403);
    EXPECT_NE(m_server->log().find("refused 127.0.0.1: GET /eSCL/ScannerStatus"), std::string::npos)
        << m_server->log();
}

TEST_F(EsclProtocolTest, StopSignalsEndTheServerCleanlyDuringAJob) {
    if (serverUnderWrapper())
        GTEST_SKIP() << "the server stops on console events there";
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        startServer();
        const HttpReply created =
            request(port(), "POST", kJobs, scanSettings("Platen", "RGB24", 600));
        ASSERT_EQ(created.status, 201);
        const int s = connectTo(port());
        const std::string get =
            "GET " + jobPath(created) + "/NextDocument HTTP/1.1\r\nHost: x\r\n\r\n";
        send(s, get.data(), get.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ASSERT_GT(recv(s, buffer, sizeof buffer, 0), 0);
        EXPECT_EQ(m_server->stop(signal), 0);
        close(s);
        const std::string log = m_server->log();
        EXPECT_NE(log.find("Canceled: the server stopped"), std::string::npos) << log;
        EXPECT_NE(log.find("stopped"), std::string::npos);
        m_server.reset();
    }
}

// Kilobytes of a /proc/<pid>/status line ("VmRSS", "VmHWM"), or 0.
uint64_t statusKilobytes(pid_t pid, const std::string& name) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(name + ":");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 1));
}

void resetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

TEST_F(EsclProtocolTest, APageStreamsInTheMemoryOfOneLibraryBlock) {
    // 600 dpi colour letter: 5100 x 6600 pixels, 101 MB of lines. The sanitizer's quarantine
    // would keep freed blocks resident; without it the process holds what it uses.
    startServer("duplex", 25, {}, {{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
    constexpr uint64_t kLibraryBlockKb = 3072000 / 1024;
    const std::string letter = region(0, 0, 2550, 3300);
    for (const char* format : {"image/png", "image/jpeg"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(request(port(), "GET", kStatus).status, 200);
        resetPeak(m_server->pid());
        const uint64_t idle = statusKilobytes(m_server->pid(), "VmRSS");
        const HttpReply created = request(
            port(), "POST", kJobs, scanSettings("Platen", "RGB24", 600, format, false, letter));
        ASSERT_EQ(created.status, 201);
        const HttpReply page = request(port(), "GET", jobPath(created) + "/NextDocument");
        ASSERT_EQ(page.status, 200);
        ASSERT_TRUE(page.complete);
        const uint64_t peak = statusKilobytes(m_server->pid(), "VmHWM");
        ASSERT_GT(idle, 0u);
        EXPECT_LE(peak * 2, (idle + kLibraryBlockKb) * 3)
            << "idle " << idle << " KiB, peak " << peak << " KiB";
    }
}

}  // namespace
}  // namespace kvarn::escl::test
