// The eSCL server's request side: the ScanSettings parser and its check against the scanner,
// and the router with the service behind it on a scanner model (no device, tiny pages).
// First byte odd: the rest is a ScanSettings body. Even: "METHOD PATH\n" then the body; "{job}"
// in the path stands for the job the last POST made (its UUID cannot be guessed).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "escl_service.h"
#include "log.h"
#include "model_scanner.h"
#include "router.h"
#include "scan_settings.h"

namespace {

using namespace kvarn::escl;

constexpr size_t kMaxInput = 80 * 1024;
constexpr int kMaxStreamReads = 4096;

EsclService& service() {
    static EsclService instance(std::make_unique<ModelScanner>(1000000, 16));
    return instance;
}

std::string& lastJob() {
    static std::string uuid = "00000000-0000-4000-8000-000000000000";
    return uuid;
}

void settings(std::string_view text) {
    ScanSettings parsed;
    CheckedSettings checked;
    std::string error;
    if (parseScanSettings(text, parsed, error))
        checkScanSettings(parsed, service().offer(), checked, error);
}

HttpRequest requestOf(std::string_view text) {
    HttpRequest request;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const size_t space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos)
        request.path = std::string(line.substr(space + 1));
    const size_t job = request.path.find("{job}");
    if (job != std::string::npos)
        request.path.replace(job, 5, lastJob());
    if (end != std::string_view::npos)
        request.body = std::string(text.substr(end + 1));
    request.host = "127.0.0.1:8090";
    request.client = "127.0.0.1";
    return request;
}

void routed(std::string_view text) {
    HttpResponse response = route(service(), requestOf(text));
    for (const auto& [name, value] : response.headers) {
        const size_t at = value.find("/eSCL/ScanJobs/");
        if (name == "Location" && at != std::string::npos)
            lastJob() = value.substr(at + 15);
    }
    if (!response.stream)
        return;
    char buffer[4096];
    long n = 0;
    for (int reads = 0; reads < kMaxStreamReads; ++reads) {
        n = response.stream->read(buffer, sizeof buffer);
        if (n <= 0)
            break;
    }
    response.stream->finished(n == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput)
        return 0;
    setLogLevel(-1);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        settings(text);
    else
        routed(text);
    return 0;
}
