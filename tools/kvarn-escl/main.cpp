// kvarn-escl: the scanner behind the library served to eSCL (AirScan) clients.
#include <cstdio>
#include <fstream>
#include <memory>

#include "detach.h"
#include "escl_service.h"
#include "http_server.h"
#include "kit_scanner.h"
#include "kvarn/scanlib.h"
#include "log.h"
#include "mdns.h"
#include "options.h"
#include "router.h"
#include "scan_settings.h"
#include "stop_signal.h"

namespace {

using namespace kvarn::escl;

std::string formatList(const ScannerInfo& info) {
    std::string list;
    for (DocumentFormat format : info.formats)
        list += (list.empty() ? "" : ",") + std::string(mimeType(format));
    return list;
}

Announcement announcement(const Options& o, const ScannerInfo& info, uint16_t port) {
    Announcement a;
    a.name = o.name.empty() ? info.make + " " + info.model + " (Kvarn)" : o.name;
    a.port = port;
    if (!o.tlsCertificate.empty())
        a.type = "_uscans._tcp";
    std::string sources = info.platen.present ? "platen" : "";
    if (info.feeder.present)
        sources += sources.empty() ? "adf" : ",adf";
    a.txt = {{"txtvers", "1"},
             {"vers", "2.63"},
             {"rs", "eSCL"},
             {"ty", info.make + " " + info.model},
             {"UUID", info.uuid},
             {"cs", "binary,grayscale,color"},
             {"is", sources},
             {"pdl", formatList(info)},
             {"duplex", info.duplex ? "T" : "F"}};
    return a;
}

// The certificate and key files, at most 1 MiB each; false with `error`.
bool readTlsFiles(const Options& o, TlsFiles& tls, std::string& error) {
    constexpr std::streamsize kLimit = 1 << 20;
    for (auto [path, text] :
         {std::pair{&o.tlsCertificate, &tls.certificate}, std::pair{&o.tlsKey, &tls.key}}) {
        if (path->empty())
            continue;
        std::ifstream in(*path, std::ios::binary);
        std::string bytes(static_cast<size_t>(kLimit) + 1, '\0');
        in.read(bytes.data(), kLimit + 1);
        if (!in.bad() && in.gcount() > 0 && in.gcount() <= kLimit) {
            bytes.resize(static_cast<size_t>(in.gcount()));
            *text = bytes;
            continue;
        }
        error = "cannot read " + *path + " (missing, empty or over 1 MiB)";
        return false;
    }
    return true;
}

HttpLimits limitsFor(const Options& o) {
    HttpLimits limits;
    limits.idleTimeoutSeconds = o.timeoutSeconds;
    return limits;
}

bool isLoopback(const ListenAddress& address) {
    return address.host.rfind("127.", 0) == 0 || address.host == "::1";
}

void announce(Announcer& announcer, const Options& o, const ScannerInfo& info, uint16_t port) {
    if (!o.mdns)
        return;
    if (isLoopback(o.listen)) {
        logLine(1, "mDNS: not announced (listening on loopback only)");
        return;
    }
    std::string why;
    if (!announcer.start(announcement(o, info, port), why))
        logLine(1, "mDNS: not announced: " + why);
}

int serve(const Options& o) {
    StopSignal stop;
    std::string error;
    TlsFiles tls;
    if (!readTlsFiles(o, tls, error)) {
        reportStarted(false, error);
        logLine(0, error);
        return 1;
    }
    auto scanner = KitScanner::open(o.device, o.profile, error);
    if (!scanner) {
        reportStarted(false, error);
        logLine(0, error);
        return 1;
    }
    ServiceOptions serviceOptions;
    serviceOptions.formats = o.formats;
    serviceOptions.jobIdleTimeout = std::chrono::seconds(o.jobTimeoutSeconds);
    EsclService service(std::move(scanner), serviceOptions);
    const ScannerInfo& info = service.offer();
    HttpServer server([&service](const HttpRequest& r) { return route(service, r); },
                      AllowList(o.allow), limitsFor(o), tls);
    if (!server.start(o.listen, error)) {
        reportStarted(false, error);
        logLine(0, error);
        return 1;
    }
    const std::string host = o.listen.ipv6 ? "[" + o.listen.host + "]" : o.listen.host;
    logLine(0, "listening on " + std::string(tls.enabled() ? "https" : "http") + "://" + host +
                   ":" + std::to_string(server.port()) + "/eSCL (" + info.make + " " + info.model +
                   ")");
    if (o.allow.empty() && !isLoopback(o.listen))
        logLine(0, "no --allow given: only this machine's own clients are served");
    Announcer announcer;
    announce(announcer, o, info, server.port());
    reportStarted(true, {});

    const std::string asked = stop.wait();
    logLine(1, "stopping (" + asked + ")");
    announcer.stop();
    service.shutdown();
    server.stop();
    logLine(1, "stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "kvarn-escl: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("kvarn-escl %s\n", KVARN_VERSION);
        return 0;
    }
    setLogLevel(options.logLevel);
    if (!options.foreground && !detach(error)) {
        std::fprintf(stderr, "kvarn-escl: %s\n", error.c_str());
        return 1;
    }
    return serve(options);
}
