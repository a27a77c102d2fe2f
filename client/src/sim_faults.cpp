#include "kvarn/client/sim_faults.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace kvarn::client {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

bool parseHex(const std::string& text, uint32_t limit, uint32_t& value) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end || v > limit)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool parseFault(const std::string& text, KvarnSimFault& fault) {
    const std::vector<std::string> f = split(text, ',');
    fault = KvarnSimFault{};
    fault.times = 1;
    uint32_t key = 0, code = 0, qualifier = 0;
    if (f.size() == 6 && f[0] == "check") {
        fault.kind = KVARN_SIM_FAULT_CHECK_CONDITION;
        if (!parseHex(f[3], 0xF, key) || !parseHex(f[4], 0xFF, code) ||
            !parseHex(f[5], 0xFF, qualifier))
            return false;
        fault.sense[0] = 0x70;  // current error, fixed format
        fault.sense[2] = static_cast<uint8_t>(key);
        fault.sense[7] = 10;  // additional length
        fault.sense[12] = static_cast<uint8_t>(code);
        fault.sense[13] = static_cast<uint8_t>(qualifier);
    } else if (f.size() == 4 && f[0] == "status") {
        fault.kind = KVARN_SIM_FAULT_STATUS;
        if (!parseHex(f[3], 0xFF, fault.status))
            return false;
    } else {
        return false;
    }
    return parseHex(f[1], 0xFF, fault.opcode) && parseHex(f[2], 0xFFFFFFFF, fault.skip);
}

}  // namespace

bool addSimFaults(const KvarnSimApi& api, const std::string& text, const std::string& source,
                  std::string& error) {
    for (const std::string& one : split(text, ';')) {
        KvarnSimFault fault{};
        if (!parseFault(one, fault) || !api.AddFault(&fault)) {
            error = source + ": cannot inject \"" + one + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace kvarn::client
