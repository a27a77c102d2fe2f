#include "options.h"

#include <algorithm>
#include <cstdlib>

namespace kvarn::escl {

const char* const kUsage =
    "kvarn-escl: serves the scanner to eSCL (AirScan) clients over HTTP.\n"
    "\n"
    "Usage:\n"
    "  kvarn-escl [--listen ADDR:PORT] [--allow CIDR ...] [--device PATH | --profile NAME]\n"
    "             [--name TEXT] [--document-formats LIST] [--no-mdns] [--foreground]\n"
    "             [--timeout SECONDS] [--log-level N]\n"
    "\n"
    "  --listen ADDR:PORT  Address and port to listen on (default 127.0.0.1:8090; [::1]:8090\n"
    "                      for IPv6; port 0: any free port, named in the log).\n"
    "  --allow CIDR        Clients allowed, e.g. 192.168.1.0/24 or 10.0.0.7 (repeatable).\n"
    "                      Without it only this machine (loopback) is served; others get 403.\n"
    "  --device PATH       The scanner's device file (default: the built-in simulator).\n"
    "  --profile NAME      The simulator's profile (kvarn-scan --list-profiles).\n"
    "  --name TEXT         The name announced over mDNS (default: the scanner's model).\n"
    "  --document-formats LIST\n"
    "                      The formats offered, the first the default: png,jpeg (the\n"
    "                      default), png, jpeg or jpeg,png.\n"
    "  --no-mdns           Do not announce _uscan._tcp over mDNS.\n"
    "  --foreground        Stay in the foreground (default: detach once listening).\n"
    "  --timeout SECONDS   Closes a connection that sends or takes nothing this long\n"
    "                      (default 15; a client reading nothing ends its job).\n"
    "  --log-level N       0 errors, 1 events (default), 2 every request, 3 details.\n"
    "  --help, --version\n";

namespace {

bool parseFormats(const std::string& text, std::vector<DocumentFormat>& formats) {
    formats.clear();
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma - start);
        const DocumentFormat format = name == "jpeg" ? DocumentFormat::kJpeg : DocumentFormat::kPng;
        if ((name != "png" && name != "jpeg") ||
            std::find(formats.begin(), formats.end(), format) != formats.end())
            return false;
        formats.push_back(format);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !formats.empty();
}

bool parseLevel(const std::string& text, int& level) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '3')
        return false;
    level = text[0] - '0';
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
    std::string listen = kDefaultListen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = arg == "--listen" || arg == "--allow" || arg == "--device" ||
                            arg == "--profile" || arg == "--name" || arg == "--log-level" ||
                            arg == "--document-formats" || arg == "--timeout";
        if (valued && i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        if (arg == "--listen") {
            listen = argv[++i];
        } else if (arg == "--allow") {
            const std::string text = argv[++i];
            const auto range = parseAddressRange(text);
            if (!range) {
                error = "--allow " + text + ": expected an address or ADDRESS/BITS";
                return false;
            }
            o.allow.push_back(*range);
        } else if (arg == "--device") {
            o.device = argv[++i];
        } else if (arg == "--profile") {
            o.profile = argv[++i];
        } else if (arg == "--name") {
            o.name = argv[++i];
        } else if (arg == "--log-level") {
            const std::string text = argv[++i];
            if (!parseLevel(text, o.logLevel)) {
                error = "--log-level " + text + ": expected 0 to 3";
                return false;
            }
        } else if (arg == "--document-formats") {
            const std::string text = argv[++i];
            if (!parseFormats(text, o.formats)) {
                error = "--document-formats " + text + ": expected png, jpeg or both, as png,jpeg";
                return false;
            }
        } else if (arg == "--timeout") {
            const std::string text = argv[++i];
            char* end = nullptr;
            const unsigned long seconds = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end || seconds < 1 || seconds > 3600) {
                error = "--timeout " + text + ": expected 1 to 3600 seconds";
                return false;
            }
            o.timeoutSeconds = static_cast<unsigned>(seconds);
        } else if (arg == "--no-mdns") {
            o.mdns = false;
        } else if (arg == "--foreground") {
            o.foreground = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else {
            error = "unknown option " + arg + " (--help shows them)";
            return false;
        }
    }
    if (!o.device.empty() && !o.profile.empty()) {
        error = "--device and --profile do not go together";
        return false;
    }
    const auto address = parseListenAddress(listen);
    if (!address) {
        error = "--listen " + listen + ": expected ADDRESS:PORT, as 0.0.0.0:8090 or [::]:8090";
        return false;
    }
    o.listen = *address;
    return true;
}

}  // namespace kvarn::escl
