// kvarn-escl: the scanner behind the library served to eSCL (AirScan) clients.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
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

namespace {

using namespace kvarn::escl;

// SIGINT and SIGTERM are taken by the main thread's sigwait only: blocked before any thread
// starts, so every thread inherits the mask.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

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
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto scanner = KitScanner::open(o.device, o.profile, error);
    if (!scanner) {
        reportStarted(false, error);
        logLine(0, error);
        return 1;
    }
    ServiceOptions serviceOptions;
    serviceOptions.formats = o.formats;
    EsclService service(std::move(scanner), serviceOptions);
    const ScannerInfo& info = service.offer();
    HttpServer server([&service](const HttpRequest& r) { return route(service, r); },
                      AllowList(o.allow), limitsFor(o));
    if (!server.start(o.listen, error)) {
        reportStarted(false, error);
        logLine(0, error);
        return 1;
    }
    const std::string host = o.listen.ipv6 ? "[" + o.listen.host + "]" : o.listen.host;
    logLine(0, "listening on http://" + host + ":" + std::to_string(server.port()) + "/eSCL (" +
                   info.make + " " + info.model + ")");
    if (o.allow.empty() && !isLoopback(o.listen))
        logLine(0, "no --allow given: only this machine's own clients are served");
    Announcer announcer;
    announce(announcer, o, info, server.port());
    reportStarted(true, {});

    int received = 0;
    sigwait(&signals, &received);
    logLine(1, std::string("stopping (") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ")");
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
