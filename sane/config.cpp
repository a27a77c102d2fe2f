#include "config.h"

#include <cstdlib>
#include <fstream>

#include "debug.h"

namespace kvarn::sane {

namespace {

constexpr const char* kSystemFolder = "/etc/sane.d";
constexpr const char* kFileName = "kvarn.conf";

std::vector<std::string> configFolders() {
    const char* env = std::getenv("SANE_CONFIG_DIR");
    std::vector<std::string> folders;
    std::string list = env ? env : "";
    size_t at = 0;
    while (at < list.size()) {
        const size_t colon = list.find(':', at);
        const size_t end = colon == std::string::npos ? list.size() : colon;
        if (end > at)
            folders.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    if (!env || list.empty() || list.back() == ':')
        folders.push_back(kSystemFolder);
    return folders;
}

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

Config readConfig() {
    Config config;
    for (const std::string& folder : configFolders()) {
        std::ifstream file(folder + "/" + kFileName);
        if (!file)
            continue;
        debug(3, "configuration %s/%s", folder.c_str(), kFileName);
        for (std::string line; std::getline(file, line);) {
            line = trim(line);
            if (line.empty() || line[0] == '#')
                continue;
            if (line == "simulator on")
                config.simulator = true;
            else if (line == "simulator off")
                config.simulator = false;
            else if (line[0] == '/')
                config.devices.push_back(line);
            else
                debug(1, "%s/%s: line not understood: %s", folder.c_str(), kFileName, line.c_str());
        }
        break;
    }
    return config;
}

}  // namespace kvarn::sane
