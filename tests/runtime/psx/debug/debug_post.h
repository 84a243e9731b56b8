#pragma once
// A loopback client of the debug console for tests: one request per connection, the reply read to its
// end and split into status code, content type and body.
#include "tallow/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zentrix::test {

// A loopback port nobody listens on at the moment the test asks.
inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct ConsoleReply {
    int status = 0; // 0: no reply at all
    std::string contentType;
    std::string body;
};

// A request sent when it is made whose reply is read later, so that a test can hold a connection open
// while it makes others.
class PendingRequest {
public:
    PendingRequest(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                   std::string_view extraHeaders = {}, std::string_view host = {}) {
        std::string error;
        stream_ = tallow::net::TcpStream::connect({0x7F000001u, port}, error);
        if (stream_ == nullptr) return;
        // A safety net only: a reply comes when the console answers, however busy the machine is; the
        // stream's own 5-second receive time-out could cut a slow answer off.
        timeval patience{};
        patience.tv_sec = 300;
        ::setsockopt(stream_->native(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: ";
        request += host.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(host);
        request += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
        request += std::string(extraHeaders) + "\r\n" + std::string(body);
        if (!stream_->send_all(request, error)) stream_.reset();
    }

    // The whole reply, read to the connection's end; no status when nothing came back.
    ConsoleReply reply() {
        ConsoleReply reply;
        if (stream_ == nullptr) return reply;
        std::string raw;
        while (stream_->read_some(raw) == tallow::net::ReadOutcome::data) {
        }
        stream_.reset();
        const std::size_t space = raw.find(' ');
        const std::size_t blank = raw.find("\r\n\r\n");
        if (space == std::string::npos || blank == std::string::npos) return reply;
        reply.status = std::stoi(raw.substr(space + 1, 3));
        const std::string head = raw.substr(0, blank);
        const std::size_t type = head.find("Content-Type: ");
        if (type != std::string::npos) {
            const std::size_t end = head.find("\r\n", type);
            reply.contentType =
                head.substr(type + 14, end == std::string::npos ? std::string::npos : end - type - 14);
        }
        reply.body = raw.substr(blank + 4);
        return reply;
    }

private:
    std::unique_ptr<tallow::net::TcpStream> stream_;
};

inline ConsoleReply consoleRequest(std::uint16_t port, std::string_view method, std::string_view target,
                                   std::string_view body, std::string_view extraHeaders = {},
                                   std::string_view host = {}) {
    return PendingRequest(port, method, target, body, extraHeaders, host).reply();
}

inline ConsoleReply postCommand(std::uint16_t port, std::string_view line) {
    return consoleRequest(port, "POST", "/command", line);
}

} // namespace zentrix::test
