#include "router.h"

#include <string_view>

namespace kvarn::escl {

namespace {

constexpr std::string_view kRoot = "/eSCL/";
constexpr std::string_view kJobs = "ScanJobs";
constexpr size_t kUuidLength = 36;

// Repeated slashes count as one ("/eSCL//ScannerStatus" from a base URL with a slash).
std::string collapsedSlashes(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c != '/' || out.empty() || out.back() != '/')
            out.push_back(c);
    }
    return out;
}

bool isUuid(std::string_view text) {
    if (text.size() != kUuidLength)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

HttpResponse notAllowed(const char* allow) {
    HttpResponse response = HttpResponse::text(405, "method not allowed\n");
    response.headers.emplace_back("Allow", allow);
    return response;
}

HttpResponse notFound() {
    return HttpResponse::text(404, "not found\n");
}

// "ScanJobs/<uuid>[/<what>]".
HttpResponse routeJob(EsclService& service, const HttpRequest& request, std::string_view rest) {
    const size_t slash = rest.find('/');
    const std::string_view uuid = rest.substr(0, slash);
    const std::string_view what =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!isUuid(uuid))
        return notFound();
    const std::string id(uuid);
    if (what.empty() || what == "/") {
        if (request.method != "DELETE")
            return notAllowed("DELETE");
        return service.cancelJob(id);
    }
    if (what == "NextDocument") {
        if (request.method != "GET")
            return notAllowed("GET");
        return service.nextDocument(id);
    }
    if (what == "ScanImageInfo") {
        if (request.method != "GET")
            return notAllowed("GET");
        return service.imageInfo(id);
    }
    return notFound();
}

}  // namespace

HttpResponse route(EsclService& service, const HttpRequest& request) {
    const std::string path = collapsedSlashes(request.path);
    if (path.compare(0, kRoot.size(), kRoot) != 0)
        return notFound();
    const std::string_view resource = std::string_view(path).substr(kRoot.size());
    if (resource == "ScannerCapabilities") {
        if (request.method != "GET")
            return notAllowed("GET");
        return service.capabilities();
    }
    if (resource == "ScannerStatus") {
        if (request.method != "GET")
            return notAllowed("GET");
        return service.status();
    }
    if (resource == kJobs || resource == "ScanJobs/") {
        if (request.method != "POST")
            return notAllowed("POST");
        return service.createJob(request.body, request.host);
    }
    if (resource.substr(0, kJobs.size() + 1) == "ScanJobs/")
        return routeJob(service, request, resource.substr(kJobs.size() + 1));
    return notFound();
}

}  // namespace kvarn::escl
