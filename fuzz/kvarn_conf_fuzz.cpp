// The SANE backend's kvarn.conf: the parser on any text, and the file read through SANE's folder
// list as the backend reads it.
//
// Besides the sanitizers, each run checks:
// - every device the text gives is a path (it starts with '/') without blanks around it, and each
//   is a line of the text;
// - the simulator switch is the one the last "simulator on|off" line sets (on without one);
// - the file read from a folder of $SANE_CONFIG_DIR gives what the text gives, or the defaults
//   when it is larger than the backend reads.
//
// Input: the file's text.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config.h"
#include "kit/fuzz_env.h"

namespace {

using kvarn::sane::Config;

std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// What the text says, line by line, as the format is documented.
Config expected(const std::string& text) {
    Config c;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line == "simulator on")
            c.simulator = true;
        else if (line == "simulator off")
            c.simulator = false;
        else if (!line.empty() && line[0] == '/')
            c.devices.push_back(line);
    }
    return c;
}

bool same(const Config& a, const Config& b) {
    return a.simulator == b.simulator && a.devices == b.devices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Config parsed = kvarn::sane::parseConfig(text, "fuzz");
    KVARN_FUZZ_CHECK(same(parsed, expected(text)), "the parser and the format disagree");
    for (const std::string& device : parsed.devices)
        KVARN_FUZZ_CHECK(!device.empty() && device[0] == '/' && device == trimmed(device),
                         "device \"%s\"", device.c_str());

    static const std::string kFolder = kvarn::fuzz::processFolder();
    kvarn::fuzz::writeWholeFile(kFolder + "/kvarn.conf", data, size);
    // The folder alone: no system file.
    setenv("SANE_CONFIG_DIR", kFolder.c_str(), 1);
    const Config read = kvarn::sane::readConfig();
    const Config want = size > kvarn::sane::kMaxConfigBytes ? Config{} : parsed;
    KVARN_FUZZ_CHECK(same(read, want), "the file read gives another configuration");
    return 0;
}
