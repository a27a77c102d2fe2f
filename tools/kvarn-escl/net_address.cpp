#include "net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kvarn::escl {

namespace {

constexpr unsigned kIpv4Bits = 32;
constexpr unsigned kIpv6Bits = 128;
constexpr size_t kMappedPrefix = 12;  // ::ffff:a.b.c.d

std::array<uint8_t, 16> mapped(const in_addr& v4) {
    std::array<uint8_t, 16> bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + kMappedPrefix, &v4, 4);
    return bytes;
}

std::optional<std::array<uint8_t, 16>> clientBytes(const sockaddr* client) {
    if (!client)
        return std::nullopt;
    if (client->sa_family == AF_INET)
        return mapped(reinterpret_cast<const sockaddr_in*>(client)->sin_addr);
    if (client->sa_family == AF_INET6) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(client)->sin6_addr, 16);
        return bytes;
    }
    return std::nullopt;
}

bool inRange(const std::array<uint8_t, 16>& address, const AddressRange& range) {
    unsigned bits = range.prefixBits;
    for (size_t i = 0; i < address.size() && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const uint8_t mask = static_cast<uint8_t>(0xff00u >> take);
        if ((address[i] & mask) != (range.network[i] & mask))
            return false;
        bits -= take;
    }
    return true;
}

bool isLoopback(const std::array<uint8_t, 16>& address) {
    static const AddressRange kLoopback4{mapped(in_addr{htonl(INADDR_LOOPBACK)}), 96 + 8};
    AddressRange loopback6{};
    loopback6.network[15] = 1;
    loopback6.prefixBits = kIpv6Bits;
    return inRange(address, kLoopback4) || inRange(address, loopback6);
}

// Decimal digits only, at most `limit`.
std::optional<unsigned> parseNumber(const std::string& text, unsigned limit) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(const std::string& text) {
    ListenAddress result;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        result.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        result.ipv6 = true;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        result.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto portValue = parseNumber(port, 65535);
    if (!portValue)
        return std::nullopt;
    result.port = static_cast<uint16_t>(*portValue);
    if (result.ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(result.port);
        if (inet_pton(AF_INET6, result.host.c_str(), &v6->sin6_addr) != 1)
            return std::nullopt;
        result.length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(result.port);
        if (inet_pton(AF_INET, result.host.c_str(), &v4->sin_addr) != 1)
            return std::nullopt;
        result.length = sizeof(sockaddr_in);
    }
    return result;
}

std::optional<AddressRange> parseAddressRange(const std::string& text) {
    const size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    AddressRange range;
    unsigned limit = kIpv6Bits;
    unsigned offset = 0;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        range.network = mapped(v4);
        limit = kIpv4Bits;
        offset = kIpv6Bits - kIpv4Bits;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        std::memcpy(range.network.data(), &v6, 16);
    } else {
        return std::nullopt;
    }
    unsigned bits = limit;
    if (slash != std::string::npos) {
        const auto parsed = parseNumber(text.substr(slash + 1), limit);
        if (!parsed)
            return std::nullopt;
        bits = *parsed;
    }
    range.prefixBits = bits + offset;
    return range;
}

bool AllowList::allows(const sockaddr* client) const {
    const auto bytes = clientBytes(client);
    if (!bytes)
        return false;
    if (m_ranges.empty())
        return isLoopback(*bytes);
    for (const AddressRange& range : m_ranges) {
        if (inRange(*bytes, range))
            return true;
    }
    return false;
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    else if (address && address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

}  // namespace kvarn::escl
