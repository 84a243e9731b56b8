#include "tallow/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tallow::net {
namespace {

bool in_block(std::uint32_t address, std::uint32_t base, int prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == base;
}

} // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int component = 0; component < 4; ++component) {
        if (component > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t digits = 0;
        std::uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Three digits at most keep value below 1000, so it cannot overflow. Leading zeros
            // stay decimal: 010 is ten.
            if (++digits > 3) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        address = (address << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

std::string format_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<Endpoint> resolve_endpoint(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    if (port_text.empty()) return std::nullopt;
    // Leading zeros are digits like any other: the value must fit 16 bits, not the text five characters.
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so port never exceeds 655359 before rejection and a long digit
        // string cannot wrap.
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;

    Endpoint endpoint;
    endpoint.port = static_cast<std::uint16_t>(port);
    if (auto address = parse_ipv4(host)) {
        endpoint.address = *address;
        return endpoint;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string host_text(host);
    if (::getaddrinfo(host_text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    std::optional<Endpoint> result;
    if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        // The first result alone is used, and its address is copied out before the list is freed.
        endpoint.address = ntohl(in->sin_addr.s_addr);
        result = endpoint;
    }
    ::freeaddrinfo(found);
    return result;
}

bool private_ipv4(std::uint32_t address) {
    return in_block(address, 0x0A000000, 8) ||  // 10.0.0.0/8
           in_block(address, 0x64400000, 10) || // 100.64.0.0/10
           in_block(address, 0x7F000000, 8) ||  // 127.0.0.0/8
           in_block(address, 0xA9FE0000, 16) || // 169.254.0.0/16
           in_block(address, 0xAC100000, 12) || // 172.16.0.0/12
           in_block(address, 0xC0A80000, 16);   // 192.168.0.0/16
}

} // namespace tallow::net
