// The server's parts on their own: client address ranges, the listen address, the streaming
// encoders, and the service with its router on a scanner model, raced from several threads.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "escl_kit.h"
#include "escl_service.h"
#include "model_scanner.h"
#include "net_address.h"
#include "page_encoder.h"
#include "router.h"

namespace kvarn::escl::test {
namespace {

sockaddr_storage addressOf(const std::string& text) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return storage;
}

TEST(EsclAddressTest, AllowListsMatchClientsByPrefix) {
    struct Case {
        std::vector<std::string> ranges;  // empty: loopback only
        const char* client;
        bool allowed;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", true},
        {{}, "127.8.9.10", true},
        {{}, "::1", true},
        {{}, "::ffff:127.0.0.1", true},
        {{}, "192.168.1.20", false},
        {{"192.168.1.0/24"}, "192.168.1.20", true},
        {{"192.168.1.0/24"}, "192.168.2.20", false},
        {{"192.168.1.0/24"}, "127.0.0.1", false},
        {{"192.168.1.0/24"}, "::ffff:192.168.1.7", true},
        {{"10.0.0.7"}, "10.0.0.7", true},
        {{"10.0.0.7"}, "10.0.0.8", false},
        {{"10.0.0.0/9"}, "10.127.255.255", true},
        {{"10.0.0.0/9"}, "10.128.0.0", false},
        {{"0.0.0.0/0"}, "203.0.113.9", true},
        {{"0.0.0.0/0"}, "2001:db8::1", false},
        {{"fd00::/8"}, "fd12:3456::1", true},
        {{"fd00::/8"}, "fe80::1", false},
        {{"::/0"}, "2001:db8::1", true},
        {{"192.168.1.0/24", "10.0.0.0/8"}, "10.1.2.3", true},
    };
    for (const Case& c : cases) {
        std::vector<AddressRange> ranges;
        for (const std::string& r : c.ranges) {
            const auto parsed = parseAddressRange(r);
            ASSERT_TRUE(parsed) << r;
            ranges.push_back(*parsed);
        }
        const sockaddr_storage client = addressOf(c.client);
        EXPECT_EQ(AllowList(ranges).allows(reinterpret_cast<const sockaddr*>(&client)), c.allowed)
            << c.client;
    }
    for (const char* bad : {"", "/24", "192.168.1.0/33", "192.168.1.0/", "10.0.0.0/8x",
                            "fd00::/129", "host.example", "1.2.3.4/-1"})
        EXPECT_FALSE(parseAddressRange(bad)) << bad;
}

TEST(EsclAddressTest, ListenAddressesNeedAHostAndAPort) {
    EXPECT_EQ(parseListenAddress("127.0.0.1:8090")->port, 8090);
    EXPECT_EQ(parseListenAddress("0.0.0.0:0")->port, 0);
    EXPECT_TRUE(parseListenAddress("[::1]:8090")->ipv6);
    EXPECT_EQ(parseListenAddress("[::]:65535")->port, 65535);
    for (const char* bad : {"8090", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:8090",
                            "[::1]8090", "localhost:8090", "127.0.0.1:80a"})
        EXPECT_FALSE(parseListenAddress(bad)) << bad;
}

// Rows fed to an encoder in random splits decode to the same rows: no line is lost, doubled or
// cut wherever a chunk ends.
TEST(EsclEncoderTest, PngPagesDecodeToTheRowsGivenInAnySplit) {
    std::mt19937 random(7);
    struct Case {
        ColourMode mode;
        uint32_t width, height;
    };
    for (const Case& c : {Case{ColourMode::kGrayscale8, 97, 61}, Case{ColourMode::kRgb24, 33, 70},
                          Case{ColourMode::kBlackAndWhite1, 45, 19}}) {
        const uint32_t rowBytes = c.mode == ColourMode::kBlackAndWhite1 ? (c.width + 7) / 8
                                  : c.mode == ColourMode::kGrayscale8   ? c.width
                                                                        : 3 * c.width;
        std::vector<uint8_t> rows(size_t{rowBytes} * c.height);
        for (uint8_t& b : rows)
            b = static_cast<uint8_t>(random());
        if (c.mode == ColourMode::kBlackAndWhite1) {
            for (uint32_t y = 0; y < c.height; ++y)  // padding bits of a row are not pixels
                rows[size_t{y} * rowBytes + rowBytes - 1] &= static_cast<uint8_t>(0xff << 3);
        }
        std::string out, error;
        auto encoder = makePngEncoder({c.mode, c.width, c.height, 300, 300}, out, error);
        ASSERT_TRUE(encoder) << error;
        for (uint32_t y = 0; y < c.height;) {
            const uint32_t n =
                std::min<uint32_t>(1 + static_cast<uint32_t>(random() % 9), c.height - y);
            ASSERT_TRUE(encoder->writeRows(rows.data() + size_t{y} * rowBytes, n, rowBytes));
            y += n;
        }
        ASSERT_TRUE(encoder->finish());
        const auto image = decodePng(out);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, c.width);
        ASSERT_EQ(image->height, c.height);
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint8_t* row = rows.data() + size_t{y} * rowBytes;
                if (c.mode == ColourMode::kBlackAndWhite1) {
                    // The library's set bit is dark: black in the PNG.
                    const bool dark = row[x / 8] & (0x80 >> (x % 8));
                    ASSERT_EQ(image->pixels[size_t{y} * c.width + x], dark ? 0 : 255);
                } else {
                    const uint32_t n = image->channels;
                    for (uint32_t k = 0; k < n; ++k)
                        ASSERT_EQ(image->pixels[(size_t{y} * c.width + x) * n + k], row[x * n + k]);
                }
            }
        }
    }
}

TEST(EsclEncoderTest, JpegPagesDecodeCloseToTheRowsGiven) {
    const uint32_t width = 120, height = 80;
    std::vector<uint8_t> rows(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * 3; ++x)
            rows[size_t{y} * width * 3 + x] = static_cast<uint8_t>((x + 2 * y) % 256);
    std::string out, error;
    auto encoder = makeJpegEncoder({ColourMode::kRgb24, width, height, 300, 300}, 90, out, error);
    ASSERT_TRUE(encoder) << error;
    for (uint32_t y = 0; y < height; y += 7)
        ASSERT_TRUE(encoder->writeRows(rows.data() + size_t{y} * width * 3,
                                       std::min<uint32_t>(7, height - y), width * 3));
    ASSERT_TRUE(encoder->finish());
    const auto image = decodeJpeg(out);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->pixels.size(), rows.size());
    double sum = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        sum += std::abs(int(image->pixels[i]) - int(rows[i]));
    EXPECT_LT(sum / double(rows.size()), 3.0);
}

HttpResponse call(EsclService& service, const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    return route(service, request);
}

// Reads a streamed page to its end (or failure) as the HTTP server would; answers the bytes.
std::string drain(HttpResponse& response) {
    std::string bytes;
    char buffer[1000];
    long n = 0;
    while ((n = response.stream->read(buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    response.stream->finished(n == 0);
    return bytes;
}

std::string locationOf(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (name == "Location")
            return value;
    }
    return {};
}

TEST(EsclServiceTest, JobsAreReachedOnlyByTheirOwnUnguessableUuid) {
    auto model = std::make_unique<ModelScanner>(2);
    EsclService service(std::move(model));
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const HttpResponse created =
            call(service, "POST", "/eSCL/ScanJobs", scanSettings("Platen", "RGB24", 100));
        ASSERT_EQ(created.status, 201u);
        const std::string job = locationOf(created);
        const std::string uuid = job.substr(job.rfind('/') + 1);
        EXPECT_TRUE(seen.insert(uuid).second);
        ASSERT_EQ(uuid.size(), 36u);
        EXPECT_EQ(uuid[14], '4') << "version 4";
        // The same job in other spellings is no job.
        std::string upper = uuid;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& other :
             {"/eSCL/ScanJobs/" + upper,
              "/eSCL/ScanJobs/" + uuid.substr(0, 35) + (uuid[35] == '0' ? "1" : "0"),
              "/eSCL/ScanJobs/" + uuid + "/../" + uuid, "/eSCL/ScanJobs/" + uuid + "x"})
            EXPECT_EQ(call(service, "DELETE", other).status, 404u) << other;
        EXPECT_EQ(call(service, "DELETE", "//eSCL//ScanJobs/" + uuid).status, 200u);
    }
}

TEST(EsclServiceTest, StatusPollsCancelsAndPageReadsRaceSafely) {
    EsclService service(std::make_unique<ModelScanner>(1000, 64));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (!done) {
                if (call(service, "GET", "/eSCL/ScannerStatus").status != 200)
                    ++bad;
            }
        });
    }
    int pages = 0;
    for (int job = 0; job < 30; ++job) {
        const HttpResponse created =
            call(service, "POST", "/eSCL/ScanJobs",
                 scanSettings("Feeder", "Grayscale8", 100, "image/png", true));
        ASSERT_EQ(created.status, 201u);
        const std::string path = locationOf(created);
        // A canceller races the page being read.
        std::thread cancel([&] { call(service, "DELETE", path); });
        HttpResponse page = call(service, "GET", path + "/NextDocument");
        if (page.stream) {
            drain(page);
            ++pages;
        }
        cancel.join();
        EXPECT_EQ(call(service, "DELETE", path).status, 404u) << "ended either way";
    }
    done = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_FALSE(service.busy());
}

}  // namespace
}  // namespace kvarn::escl::test
