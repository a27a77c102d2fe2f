// The command line of kvarn-escl.
#pragma once

#include <string>
#include <vector>

#include "net_address.h"
#include "scanner.h"

namespace kvarn::escl {

inline constexpr const char* kDefaultListen = "127.0.0.1:8090";

struct Options {
    ListenAddress listen;
    std::vector<AddressRange> allow;
    std::string device;                   // empty: the built-in simulator
    std::string profile;                  // the simulator's profile
    std::string name;                     // the name announced over mDNS; empty: from the scanner
    std::vector<DocumentFormat> formats;  // empty: PNG and JPEG
    bool mdns = true;
    bool foreground = false;
    int logLevel = 1;
    unsigned timeoutSeconds = 15;  // a connection idle this long is closed
    bool help = false;
    bool version = false;
};

// False with `error` for an unknown option or a bad value.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

extern const char* const kUsage;

}  // namespace kvarn::escl
