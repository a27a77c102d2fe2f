// Addresses on the command line: the listen address and the client ranges of --allow.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvarn::escl {

// "127.0.0.1:8090", "0.0.0.0:8090", "[::1]:8090", "[::]:8090"; port 0 lets the system choose.
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool ipv6 = false;
    std::string host;  // as given, without brackets
    uint16_t port = 0;
};
std::optional<ListenAddress> parseListenAddress(const std::string& text);

// An address range, "192.168.1.0/24", "10.0.0.7", "fd00::/8". IPv4 is kept as IPv4-mapped IPv6,
// so one comparison serves both families.
struct AddressRange {
    std::array<uint8_t, 16> network{};
    unsigned prefixBits = 0;
};
std::optional<AddressRange> parseAddressRange(const std::string& text);

class AllowList {
  public:
    // Empty: loopback clients only.
    explicit AllowList(std::vector<AddressRange> ranges = {}) : m_ranges(std::move(ranges)) {}
    bool allows(const sockaddr* client) const;
    bool empty() const { return m_ranges.empty(); }

  private:
    std::vector<AddressRange> m_ranges;
};

// "192.168.1.20" or "fe80::1" for a log line.
std::string addressText(const sockaddr* address);

}  // namespace kvarn::escl
