#include "config.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "debug.h"
#include "kvarn/client/registry_copy.h"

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

Config parseConfig(const std::string& text, const std::string& where) {
    Config config;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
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
            debug(1, "%s: line not understood: %s", where.c_str(), line.c_str());
    }
    return config;
}

Config readConfig() {
    for (const std::string& folder : configFolders()) {
        const std::string path = folder + "/" + kFileName;
        std::string refused;
        const std::string text = client::readBoundedFile(path, kMaxConfigBytes, &refused);
        if (!refused.empty()) {
            debug(1, "%s ignored: %s", path.c_str(), refused.c_str());
            continue;
        }
        if (text.empty() && ::access(path.c_str(), F_OK) != 0)
            continue;
        debug(3, "configuration %s", path.c_str());
        return parseConfig(text, path);
    }
    return Config{};
}

}  // namespace kvarn::sane
